#include "jobs/jobs.h"

#include <charconv>

#include "core/panel/live_log.h"
#include "core/panel/pages.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"

namespace vt {
namespace {

void refuse(Response &res, int status, std::string_view message) {
  replyJson(res, status, Json{{"status", "error"}, {"message", message}});
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A job's lines as server-sent events, from a sequence number on: what the
// job has said so far, then each new line as it comes, then "end" with the
// final record. Each follower reads the job's file from its own place, a
// bounded piece per pull, so one far behind (or many) costs neither a copy of
// the transcript nor lines: it is caught up from the file when it reads again.
class JobStream : public StreamSource {
 public:
  JobStream(std::shared_ptr<Job> job, std::uint64_t from) : job_(std::move(job)), file_(job_->logPath(), from) {}

  std::string pull(std::function<void()> wake) override {
    if (done_) return "";
    // Notice the end before reading, so that no line said just before it is missed.
    bool ended = !job_->running();
    std::string out;
    auto add = [&](std::uint64_t seq, double, std::string_view text) { out += lineEvent(seq, text); };
    while (out.size() < kPiece && file_.read(kPiece, add)) {}
    if (!out.empty()) return out;
    // Lines past the file's cap are in the transcript only.
    if (job_->fileCapped()) {
      for (const auto &line : job_->lines(std::max(next_, file_.next()), kBatch)) {
        out += lineEvent(line.seq, line.text);
        next_ = line.seq + 1;
      }
      if (!out.empty()) return out;
    }
    if (ended) {
      done_ = true;
      std::string record = toJsonText(jobRecordJson(job_->record()));
      if (!record.empty() && record.back() == '\n') record.pop_back();
      return "event: end\n" + formatEvent(record);
    }
    job_->notify(std::max(next_, file_.next()), std::move(wake));
    return "";
  }
  std::string idle() override { return std::string(kHeartbeat); }
  std::chrono::milliseconds idleInterval() const override { return kHeartbeatInterval; }
  void finished() override {}
  bool ended() const override { return done_; }

 private:
  static std::string lineEvent(std::uint64_t seq, std::string_view text) {
    return "id: " + std::to_string(seq) + "\n" + formatEvent(text);
  }
  static constexpr std::size_t kPiece = 16 << 10;
  static constexpr std::size_t kBatch = 2000;
  std::shared_ptr<Job> job_;
  JobFileReader file_;
  std::uint64_t next_ = 0;  // past the file, when it was capped
  bool done_ = false;
};

void sendRecord(const Request &req, Response &res, const Job &job) {
  std::uint64_t from = 0;
  if (auto given = req.queryParam("from")) {
    auto n = number(*given);
    if (!n) return refuse(res, 400, "Invalid from: a line number is expected");
    from = *n;
  }
  Json reply = jobRecordJson(job.record());
  Json lines = Json::array();
  for (const auto &line : job.lines(from)) lines.push_back(Json{{"seq", line.seq}, {"t", line.t}, {"text", line.text}});
  reply["lines"] = std::move(lines);
  replyJson(res, 200, reply);
}

void sendStream(const Request &req, Response &res, std::shared_ptr<Job> job) {
  std::uint64_t from = 0;
  std::string_view last = req.header("Last-Event-ID");
  if (!last.empty()) {
    auto n = number(last);
    if (!n) return refuse(res, 400, "Invalid Last-Event-ID");
    from = *n + 1;
  } else if (auto given = req.queryParam("from")) {
    auto n = number(*given);
    if (!n) return refuse(res, 400, "Invalid from: a line number is expected");
    from = *n;
  }
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Accel-Buffering", "no");
  // The connection closes after the end: a client must not send another request on it.
  res.setHeader("Connection", "close");
  res.stream = std::make_shared<JobStream>(std::move(job), from);
}

void cancel(Response &res, Job &job) {
  JobRecord r = job.record();
  if (r.state != JobState::Running) return refuse(res, 409, "Job " + std::to_string(r.id) + " has already ended");
  if (!job.cancel()) return refuse(res, 409, "This job cannot be cancelled safely");
  sendLog("Cancelling job " + std::to_string(r.id) + " (" + r.kind + (r.title.empty() ? "" : ": " + r.title) + ")");
  replyJson(res, 200,
            Json{{"status", "success"}, {"message", "Cancelling job " + std::to_string(r.id)}, {"job_id", r.id}});
}

}  // namespace

void handleJobsPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"jobs", "[Jobs]", PageErrorStyle::Plain, ""});
}

void handleJobsApi(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405, "Method not allowed");
  std::optional<JobState> state;
  if (auto given = req.queryParam("state"); given && !given->empty()) {
    state = jobStateFromName(*given);
    if (!state) return refuse(res, 400, "Invalid state: " + *given);
  }
  Json list = Json::array();
  for (const auto &record : jobs().list(state)) list.push_back(jobRecordJson(record));
  replyJson(res, 200, Json{{"jobs", std::move(list)}});
}

void handleJobApi(const Request &req, Response &res, const Body &) {
  static constexpr std::string_view kPrefix = "/api/jobs/";
  std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
  std::string_view action;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    action = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  auto id = number(rest);
  if (!id || (action != "" && action != "stream" && action != "cancel")) return refuse(res, 404, "No such job");
  auto job = jobs().find(*id);
  if (!job) return refuse(res, 404, "No such job: " + std::string(rest));
  bool isGet = req.method == "GET" || req.method == "HEAD";
  if (action == "cancel") {
    if (req.method != "POST") return refuse(res, 405, "Method not allowed");
    return cancel(res, *job);
  }
  if (!isGet) return refuse(res, 405, "Method not allowed");
  if (action == "stream") return sendStream(req, res, std::move(job));
  sendRecord(req, res, *job);
}

}  // namespace vt
