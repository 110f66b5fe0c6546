/*
 * Runs pieces of work on their own threads, records what they print line by line, and keeps the
 * results on disk across restarts. Starting a job saves its record as running, opens its log and
 * launches a thread whose log tap feeds Job::say. While the job runs, its lines are served from
 * memory; finish writes the final record and clears that memory, and from then on they are read
 * from the log file. Where both locks are needed, the table's is taken before the job's, and that
 * order must be kept to avoid a deadlock.
 */
#include "core/system/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>
#include <utility>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/fd.h"
#include "core/base/out.h"
#include "core/system/files.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/state.h"

namespace vt {
namespace {

using SystemClock = std::chrono::system_clock;

// timegm takes the fields as UTC, which matches the trailing Z; mktime would shift them by the
// local time zone. Text that does not fit the pattern gives no value.
std::optional<SystemClock::time_point> parseRfc3339(const std::string &text) {
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::nullopt;
  return SystemClock::from_time_t(timegm(&tm));
}

// The local time of day, as the machine's clock shows it ("10:02:31").
std::string timeOfDay(const std::string &started) {
  auto at = parseRfc3339(started);
  if (!at) return started;
  std::time_t t = SystemClock::to_time_t(*at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One kept line as a line of the job's file (toJsonText ends it with a line feed).
std::string lineJson(const JobLine &line) {
  return toJsonText(Json{{"seq", line.seq}, {"t", line.t}, {"text", line.text}});
}

// Reads a job's kept lines back into a transcript (the same bound applies).
Transcript readTranscript(const std::string &path) {
  Transcript transcript;
  // The sequence numbers stored in the file are handed to add, so a gap in them survives the
  // reload. Reading goes in steps of 1 MiB until read returns false, which also happens at once
  // when the file cannot be opened; the transcript is then empty.
  JobFileReader reader(path, 0);
  while (reader.read(1 << 20, [&](std::uint64_t seq, double t, std::string_view text) {
    transcript.add(std::string(text), t, seq);
  })) {}
  return transcript;
}

// The number that starts `text`, and what follows it.
template <typename T>
std::optional<T> leadingNumber(std::string_view &text) {
  // `text` is cut only on success: from "12,x" it returns 12 and leaves ",x", while "x12" returns
  // nothing and stays as it was.
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// What the job kinds are called in messages ("An upgrade is already running").
std::string jobKindNoun(std::string_view kind) {
  if (kind == "install") return "A provisioning run";
  if (kind == "upgrade") return "An upgrade";
  if (kind == "apt-update") return "A package list refresh";
  if (kind == "script") return "A script";
  if (kind == "nginx-deploy") return "A site deployment";
  if (kind == "nginx-ssl") return "A certificate request";
  if (kind == "mysql-backup") return "A MySQL backup";
  return "A job";
}

// Wakes the followers of running jobs off the jobs' own threads, at most
// every 20 ms: a job printing fast with many followers would otherwise spend
// its time waking each of them for each line. The first line after a quiet
// spell goes out at once; lines that come during the pause go together.
class Waker {
 public:
  static Waker &get() {
    static Waker &waker = *new Waker;  // never destroyed: detached thread
    return waker;
  }
  void add(std::vector<std::function<void()>> wake) {
    {
      std::lock_guard lock(mu_);
      pending_.insert(pending_.end(), std::make_move_iterator(wake.begin()), std::make_move_iterator(wake.end()));
    }
    cv_.notify_one();
  }

 private:
  Waker() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    for (;;) {
      // The callbacks are swapped out and run without the lock, so add never waits for one to
      // finish, and a callback may itself lead to another add.
      std::vector<std::function<void()>> now;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty(); });
        now.swap(pending_);
      }
      for (auto &w : now) w();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace

// These names are stored in the record files. Renaming one makes older records with that state
// load as Failed, because jobStateFromName no longer finds it.
std::string_view jobStateName(JobState state) {
  switch (state) {
    case JobState::Running: return "running";
    case JobState::Succeeded: return "succeeded";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
    case JobState::Interrupted: return "interrupted";
  }
  return "failed";
}

std::optional<JobState> jobStateFromName(std::string_view name) {
  // A new state has to be added to this list as well, or its name is not recognised on loading.
  for (auto s : {JobState::Running, JobState::Succeeded, JobState::Failed, JobState::Cancelled, JobState::Interrupted})
    if (jobStateName(s) == name) return s;
  return std::nullopt;
}

Json jobRecordJson(const JobRecord &r) {
  return Json{{"id", r.id},
              {"kind", r.kind},
              {"title", r.title},
              {"user", r.user},
              {"started", r.started},
              {"ended", r.ended.empty() ? Json(nullptr) : Json(r.ended)},
              {"state", jobStateName(r.state)},
              {"exit_code", r.exitCode ? Json(*r.exitCode) : Json(nullptr)},
              {"cancellable", r.cancellable}};
}

// Only an unsigned id is required. Other fields that are missing or of the wrong type fall back:
// texts to empty, the state to Failed, the exit code to none and cancellable to true.
std::optional<JobRecord> jobRecordFromJson(const Json &j) {
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned()) return std::nullopt;
  JobRecord r;
  auto text = [&](const char *name) {
    return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
  };
  r.id = j["id"].get<std::uint64_t>();
  r.kind = text("kind");
  r.title = text("title");
  r.user = text("user");
  r.started = text("started");
  r.ended = text("ended");
  r.state = jobStateFromName(text("state")).value_or(JobState::Failed);
  if (j.contains("exit_code") && j["exit_code"].is_number_integer()) r.exitCode = j["exit_code"].get<int>();
  r.cancellable = !j.contains("cancellable") || !j["cancellable"].is_boolean() || j["cancellable"].get<bool>();
  return r;
}

// ---- Transcript ----

std::uint64_t Transcript::add(std::string text, double t, std::optional<std::uint64_t> at) {
  // `at` can only move the numbering forward: with next_ at 5, an `at` of 9 gives the line number
  // 9, while an `at` of 3 still gives 5. Numbers therefore rise strictly through head and tail.
  if (at && *at > next_) next_ = *at;
  std::uint64_t seq = next_++;
  std::size_t size = text.size();
  // The head takes lines until one does not fit. That line opens the tail, and later lines follow
  // it there even if they are short enough for the head, which keeps the lines in order.
  if (leftOut_ == 0 && tail_.empty() && headBytes_ + size <= half_) {
    headBytes_ += size;
    head_.push_back({seq, t, std::move(text)});
    return seq;
  }
  tailBytes_ += size;
  tail_.push_back({seq, t, std::move(text)});
  // Drops the oldest tail lines until the rest fits, but keeps the newest line even when it alone
  // is over the limit. With half_ at 10 and tail lines of 4, 4 and 6 bytes, the sum of 14 falls to
  // 10 once the first is gone.
  while (tailBytes_ > half_ && tail_.size() > 1) {
    // This is a reference into the deque, so its fields must be read before pop_front.
    const JobLine &gone = tail_.front();
    tailBytes_ -= gone.text.size();
    ++leftOut_;
    lastLeftOut_ = gone.seq;
    leftOutAt_ = gone.t;
    tail_.pop_front();
  }
  return seq;
}

std::vector<JobLine> Transcript::from(std::uint64_t from, std::size_t max) const {
  std::vector<JobLine> out;
  for (const auto &line : head_) {
    if (out.size() >= max) return out;
    if (line.seq >= from) out.push_back(line);
  }
  if (leftOut_ > 0 && from <= lastLeftOut_ && out.size() < max)
    out.push_back({lastLeftOut_, leftOutAt_, "... " + std::to_string(leftOut_) + " lines left out ..."});
  for (const auto &line : tail_) {
    if (out.size() >= max) return out;
    if (line.seq >= from) out.push_back(line);
  }
  return out;
}

// ---- A job's file ----

std::optional<JobLine> parseJobLine(std::string_view row) {
  // The panel writes its rows in one shape (keys sorted, no spaces): read that
  // without a JSON parser, as a follower reads every row; a text with escapes
  // goes through the parser.
  std::string_view rest = row;
  constexpr std::string_view kSeq = "{\"seq\":", kT = ",\"t\":", kText = ",\"text\":\"", kEnd = "\"}";
  if (rest.starts_with(kSeq)) {
    rest.remove_prefix(kSeq.size());
    auto seq = leadingNumber<std::uint64_t>(rest);
    if (seq && rest.starts_with(kT)) {
      rest.remove_prefix(kT.size());
      auto t = leadingNumber<double>(rest);
      if (t && rest.starts_with(kText) && rest.ends_with(kEnd)) {
        std::string_view text = rest.substr(kText.size(), rest.size() - kText.size() - kEnd.size());
        if (text.find('\\') == std::string_view::npos && text.find('"') == std::string_view::npos)
          return JobLine{*seq, *t, std::string(text)};
      }
    }
  }
  // Only `rest` was cut above, so `row` is still whole for the parser. Here the text and an
  // unsigned seq are required, while a missing or non-numeric t becomes 0.
  auto doc = parseJsonObject(row);
  if (!doc || !doc->contains("text") || !(*doc)["text"].is_string() || !doc->contains("seq") ||
      !(*doc)["seq"].is_number_unsigned())
    return std::nullopt;
  double t = doc->contains("t") && (*doc)["t"].is_number() ? (*doc)["t"].get<double>() : 0;
  return JobLine{(*doc)["seq"].get<std::uint64_t>(), t, (*doc)["text"].get<std::string>()};
}

// A failed open is not reported: read tries again on each call, so a reader may be created before
// its file exists.
JobFileReader::JobFileReader(std::string path, std::uint64_t from) : path_(std::move(path)), next_(from) {
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

JobFileReader::~JobFileReader() {
  if (fd_ >= 0) close(fd_);
}

// Takes in up to `maxBytes` more and calls `line` for each complete row from next_ on. True means
// that bytes came in, even if they completed no row; false means nothing came, be it the end of
// the file, an error or no file yet. The caller can try again later, as the position is kept.
bool JobFileReader::read(std::size_t maxBytes,
                         const std::function<void(std::uint64_t, double, std::string_view)> &line) {
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
  }
  // Starts with the bytes left after the last line feed of the previous call, so a row split
  // between two reads is joined before it is parsed.
  std::string buf = std::move(partial_);
  partial_.clear();
  std::size_t had = buf.size();
  buf.resize(had + maxBytes);
  ssize_t n;
  do n = ::read(fd_, buf.data() + had, maxBytes);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // Nothing was added, so the unfinished row goes back unchanged for the next call.
    buf.resize(had);
    partial_ = std::move(buf);
    return false;
  }
  buf.resize(had + static_cast<std::size_t>(n));
  std::string_view rest = buf;
  bool any = false;
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    std::string_view row = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    auto parsed = parseJobLine(row);
    if (!parsed || parsed->seq < next_) continue;  // a row cut short by a crash, or before the place asked for
    // Moves the mark past the row just delivered, so a later row with the same or a lower number
    // is skipped.
    next_ = parsed->seq + 1;
    line(parsed->seq, parsed->t, parsed->text);
    any = true;
  }
  partial_ = std::string(rest);
  // Rows before the place asked for count as read: the caller asks again.
  return any || n > 0;
}

// ---- Job ----

Job::Job(JobRecord record, std::string logPath)
    : id_(record.id), record_(std::move(record)), start_(std::chrono::steady_clock::now()),
      logPath_(std::move(logPath)) {}

JobRecord Job::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// One lock covers the numbering, the file row and the collecting of waiters, so rows reach the
// file in the order of their numbers and no follower can register between a line and its wake-up.
// Text that arrives after the job has ended is dropped.
void Job::say(std::string text) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (record_.state != JobState::Running) return;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Cuts the time to whole milliseconds: 1.23456 becomes 1234 and then 1.234.
    t = static_cast<double>(static_cast<long long>(t * 1000)) / 1000;
    std::uint64_t seq = transcript_.add(text, t);
    // Tries again if the log could not be opened earlier. The fileCapped_ test keeps a log that
    // was closed at its limit from being reopened.
    if (logFd_ < 0 && !fileCapped_) logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd_ >= 0) {
      std::string row = lineJson({seq, t, std::move(text)});
      // A row that would pass the limit is not written at all, so the cap never cuts a row in two.
      if (logBytes_ + row.size() > kFileCap) {
        // The rest is in the transcript, which keeps the last part.
        fileCapped_ = true;
        close(logFd_);
        logFd_ = -1;
      } else {
        logBytes_ += row.size();
        (void)writeAll(logFd_, row);
      }
    }
    wakeAllLocked(wake);
  }
  // Handed over after the job's lock is released, so a callback that calls lines or notify does
  // not run into it.
  if (!wake.empty()) Waker::get().add(std::move(wake));
}

// finish changes the state and completes the file under the same lock, so once the state here is
// not Running the file is ready to read. Jobs loaded from disk at startup take the same way.
std::vector<JobLine> Job::lines(std::uint64_t from, std::size_t max) const {
  {
    std::lock_guard lock(mu_);
    if (record_.state == JobState::Running) return transcript_.from(from, max);
  }
  // An ended job's lines are on disk only.
  return readTranscript(logPath_).from(from, max);
}

// Called before the job's thread starts, so even a job that prints nothing gets a log file.
void Job::openLog() {
  std::lock_guard lock(mu_);
  if (logFd_ < 0) logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool Job::fileCapped() const {
  std::lock_guard lock(mu_);
  return fileCapped_;
}

bool Job::running() const {
  std::lock_guard lock(mu_);
  return record_.state == JobState::Running;
}

void Job::wait() const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so waiting for a job that has already ended returns
  // at once.
  ended_.wait(lock, [&] { return record_.state != JobState::Running; });
}

// Calls `wake` once: straight away if the job has ended or has lines numbered `seen` or above,
// otherwise at the next line or the end. With next() at 5, a `seen` of 5 waits and a `seen` of 3
// does not. The test and the registration share one lock, so a line cannot slip in between. To
// hear of more, the caller must register again.
void Job::notify(std::uint64_t seen, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (record_.state == JobState::Running && transcript_.next() <= seen) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void Job::wakeAllLocked(std::vector<std::function<void()>> &out) {
  out.insert(out.end(), std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
  waiters_.clear();
}

// True means the request was taken, not that the job has ended; a repeated call returns true
// without sending another signal. A job with no child process gets only the flag, which its work
// can read through cancelRequested.
bool Job::cancel() {
  std::optional<int> child;
  {
    std::lock_guard lock(mu_);
    if (record_.state != JobState::Running || !record_.cancellable) return false;
    if (cancelRequested_) return true;
    cancelRequested_ = true;
    child = child_;
  }
  if (child) {
    // A negative number addresses a whole process group, so the child's pid must also be its
    // group's id. Its own children in that group get the signal too.
    kill(-*child, SIGTERM);
    // What does not end on SIGTERM gets SIGKILL 10 s later.
    std::thread([weak = weak_from_this(), pgid = *child] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      auto job = weak.lock();
      if (job && job->running()) kill(-pgid, SIGKILL);
    }).detach();
  }
  return true;
}

bool Job::cancelRequested() const {
  std::lock_guard lock(mu_);
  return cancelRequested_;
}

void Job::childStarted(int pid) {
  bool stop;
  {
    // Stores the pid and reads the flag in one step. A cancel that comes earlier is seen here, and
    // one that comes later finds child_ set, so the child gets its signal either way.
    std::lock_guard lock(mu_);
    child_ = pid;
    stop = cancelRequested_;
  }
  // A cancelled job starts nothing more.
  if (stop) kill(-pid, SIGTERM);
}

void Job::childEnded(int pid) {
  std::lock_guard lock(mu_);
  // The comparison keeps the end of one child from clearing the pid of another that was started
  // since.
  if (child_ == pid) child_.reset();
}

// Must be called once the work is over. State, record and log all change under one lock, so a
// reader sees either a running job with its transcript or an ended one with its finished file.
void Job::finish(JobState state, std::optional<int> exitCode, const std::string &recordPath) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    record_.state = state;
    record_.exitCode = exitCode;
    record_.ended = rfc3339(SystemClock::to_time_t(SystemClock::now()));
    (void)replaceFile(recordPath, toJsonText(jobRecordJson(record_)), exactMode(0600));
    if (logFd_ >= 0) close(logFd_);
    logFd_ = -1;
    // The file keeps what the transcript kept; memory keeps nothing.
    if (transcript_.leftOut() > 0) {
      // from(0) includes the marker for the dropped lines, which goes into the file as an ordinary
      // row.
      std::string text;
      for (const auto &line : transcript_.from(0)) text += lineJson(line);
      (void)replaceFile(logPath_, text, exactMode(0600));
    }
    transcript_ = Transcript();
    wakeAllLocked(wake);
  }
  ended_.notify_all();
  // These run on the job's own thread rather than through Waker, and after the lock is released,
  // so a waiter can ask for the record or the lines right away.
  for (auto &w : wake) w();
}

// ---- JobTable ----

JobTable::JobTable(std::string dir) : dir_(std::move(dir)) {
  if (auto made = makeDirs(dir_, 0700); !made) sayf("[Jobs] Cannot make {}: {}\n", dir_, made.error());
  // Read before the records, whose highest id can only raise it. With 12 stored here and 9 the
  // highest record left, the next job is 13, so the number of a pruned job is not given out again.
  if (auto last = readWholeFile(dir_ + "/last-id")) lastId_ = std::strtoull(last->c_str(), nullptr, 10);
  DIR *d = opendir(dir_.c_str());
  if (!d) return;
  std::vector<JobRecord> found;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // Accepts names whose first character that is not a digit is the dot of ".json": in "17.json"
    // that is position 2, and 7 - 5 is 2.
    if (!name.ends_with(".json") || name.find_first_not_of("0123456789") != name.size() - 5) continue;
    auto text = readWholeFile(dir_ + "/" + name);
    if (!text) continue;
    auto doc = parseJsonObject(*text);
    if (!doc) continue;
    if (auto record = jobRecordFromJson(*doc)) found.push_back(*record);
  }
  closedir(d);
  // readdir promises no order. The rest of the table relies on rising ids: list walks backwards
  // for the newest first, and prune removes from the front.
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
  for (auto &record : found) {
    lastId_ = std::max(lastId_, record.id);
    std::string base = dir_ + "/" + std::to_string(record.id);
    if (record.state == JobState::Running) {
      // The panel stopped while it ran.
      record.state = JobState::Interrupted;
      // No end time was written, so the start time takes its place and prune measures the job's
      // age from it.
      if (record.ended.empty()) record.ended = record.started;
      (void)replaceFile(base + ".json", toJsonText(jobRecordJson(record)), exactMode(0600));
    }
    jobs_.push_back(std::make_shared<Job>(record, base + ".log"));
  }
  prune();
}

// Needs mu_ held, as start does. The number is stored before the job's record is written, so it
// counts as used even if the panel stops in between.
std::uint64_t JobTable::nextId() {
  ++lastId_;
  (void)replaceFile(dir_ + "/last-id", std::to_string(lastId_) + "\n", exactMode(0600));
  return lastId_;
}

// Returns as soon as the job is registered, while `work` runs on a detached thread. On a conflict
// no id is used up, nothing is written and `work` is not run.
std::expected<std::shared_ptr<Job>, JobConflict> JobTable::start(const JobStart &what,
                                                                 std::function<JobEnd(Job &)> work) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    if (what.apt) {
      // aptHolder_ is tested here and set below under the same lock, so two apt jobs started
      // together cannot both pass. A holder that has ended or is gone does not block, so nothing
      // needs to clear it.
      if (auto holder = aptHolder_.lock(); holder && holder->running()) {
        JobRecord r = holder->record();
        return std::unexpected(
            JobConflict{holder, fmt::format("{} is already running (job {}, started by {} at {})", jobKindNoun(r.kind),
                                            r.id, r.user, timeOfDay(r.started))});
      }
    }
    JobRecord record;
    record.id = nextId();
    record.kind = what.kind;
    record.title = what.title;
    record.user = what.user;
    record.started = rfc3339(SystemClock::to_time_t(SystemClock::now()));
    record.cancellable = what.cancellable;
    // The record goes to disk as running before the thread exists. If the panel stops midway, that
    // state is what the constructor finds and turns into Interrupted.
    std::string base = dir_ + "/" + std::to_string(record.id);
    (void)replaceFile(base + ".json", toJsonText(jobRecordJson(record)), exactMode(0600));
    job = std::make_shared<Job>(record, base + ".log");
    job->openLog();
    jobs_.push_back(job);
    if (what.apt) aptHolder_ = job;
  }

  // The thread shares ownership of the job, so the job lives on even if the table drops it. `this`
  // is a plain pointer, so the table must outlive the thread's use of it.
  std::thread([this, job, work = std::move(work)] {
    struct Observer : ChildObserver {
      Job &job;
      explicit Observer(Job &j) : job(j) {}
      void started(int pid) override { job.childStarted(pid); }
      void ended(int pid) override { job.childEnded(pid); }
    } observer(*job);
    LogTap tap = [&job = *job](const std::string &line) { job.say(line); };
    auto *oldTap = setLogTap(&tap);
    auto *oldObserver = setChildObserver(&observer);
    JobEnd end;
    try {
      end = work(*job);
    } catch (const std::exception &e) {
      sendLog(std::string("Error: ") + e.what());
      end = JobEnd::failed();
    }
    // Both are put back before `tap` and `observer`, which live on this thread's stack, go out of
    // scope.
    setChildObserver(oldObserver);
    setLogTap(oldTap);
    // A cancel request outranks the result: work that still returned ok after it is recorded as
    // Cancelled.
    JobState state = job->cancelRequested() ? JobState::Cancelled : end.ok ? JobState::Succeeded : JobState::Failed;
    // The table is done with before the job ends: whoever waits for the end may let it go.
    {
      // The job still counts as running during this prune, so the table can hold more than kKeep
      // finished jobs until the next one.
      std::lock_guard lock(mu_);
      prune();
    }
    job->finish(state, end.exitCode, dir_ + "/" + std::to_string(job->id()) + ".json");
  }).detach();
  return job;
}

void JobTable::prune() {
  // Called with mu_ held. The newest kKeep finished jobs stay, none older than kMaxAge.
  auto now = SystemClock::now();
  std::size_t finished = 0;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (!(*it)->running()) ++finished;
  // Goes from the oldest job on and lowers the count with each removal. If kKeep were 3 and five
  // jobs had finished, the first two would go, at counts 5 and 4, and the third would stay at 3.
  // An old job goes whatever the count.
  std::erase_if(jobs_, [&](const std::shared_ptr<Job> &job) {
    if (job->running()) return false;
    JobRecord r = job->record();
    // A date that cannot be read never makes a job old; such a job goes only by the count.
    auto ended = parseRfc3339(r.ended.empty() ? r.started : r.ended);
    bool old = ended && now - *ended > kMaxAge;
    if (!old && finished <= kKeep) return false;
    --finished;
    std::string base = dir_ + "/" + std::to_string(r.id);
    unlink((base + ".log").c_str());
    unlink((base + ".json").c_str());
    return true;
  });
}

std::vector<JobRecord> JobTable::list(std::optional<JobState> state) const {
  std::lock_guard lock(mu_);
  std::vector<JobRecord> out;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    JobRecord r = (*it)->record();
    if (!state || r.state == *state) out.push_back(std::move(r));
  }
  return out;
}

// The caller shares ownership, so the Job object stays usable after a prune, although its files
// are then gone.
std::shared_ptr<Job> JobTable::find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto &job : jobs_)
    if (job->id() == id) return job;
  return nullptr;
}

// Built on first use, which loads the records from disk, and never destroyed, because detached job
// threads may still use it while the process exits.
JobTable &jobs() {
  static JobTable &table = *new JobTable(stateDir() + "/jobs");
  return table;
}

}  // namespace vt
