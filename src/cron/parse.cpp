#include "cron/parse.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"

namespace vt {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

template <class Lines>
std::string joinLines(const Lines &lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool skipped(std::string_view line) {
  for (std::string_view prefix : {"# ", "SHELL=", "PATH=", "MAILTO=", "HOME="}) {
    if (line.starts_with(prefix)) return true;
  }
  return line.empty();
}

// Bytes as they are (Latin-1): a command in any encoding is matched whole.
RE2::Options bytewise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2 &jobLine() {
  static const RE2 re(R"(^(?:(#)\s*)?(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+)$)", bytewise());
  return re;
}

struct NumberedJob {
  std::size_t line;
  CronJob job;
};

std::vector<NumberedJob> numberedJobs(std::string_view text) {
  std::vector<NumberedJob> jobs;
  auto lines = splitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = trimBlanks(lines[n]);
    if (skipped(line)) continue;
    re2::StringPiece hash, fields[6];
    if (!RE2::FullMatch(line, jobLine(), &hash, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]))
      continue;
    CronJob job;
    job.ID = fmt::format("job_{}", n);
    job.Minute = std::string_view(fields[0]);
    job.Hour = std::string_view(fields[1]);
    job.Day = std::string_view(fields[2]);
    job.Month = std::string_view(fields[3]);
    job.Weekday = std::string_view(fields[4]);
    job.Command = std::string_view(fields[5]);
    job.Enabled = hash.empty();  // group 1 is "#" when it matched
    job.Raw = line;
    jobs.push_back({n, std::move(job)});
  }
  return jobs;
}

std::optional<std::size_t> lineOfJob(std::string_view text, std::string_view id) {
  for (const auto &j : numberedJobs(text)) {
    if (j.job.ID == id) return j.line;
  }
  return std::nullopt;
}

std::string decodeError(std::string_view what, const Json &value) {
  return fmt::format("json: cannot decode {} into {}", value.type_name(), what);
}

std::expected<CronJob, std::string> decodeJob(const Json &value) {
  if (!value.is_object()) return std::unexpected(decodeError("a cron job", value));
  CronJob job;
  struct {
    std::string_view key;
    std::string *field;
  } const texts[] = {{"id", &job.ID},         {"minute", &job.Minute}, {"hour", &job.Hour},
                     {"day", &job.Day},       {"month", &job.Month},   {"weekday", &job.Weekday},
                     {"command", &job.Command}, {"comment", &job.Comment}, {"raw", &job.Raw}};
  for (const auto &t : texts) {
    auto v = memberString(value, t.key);
    if (!v) return std::unexpected(v.error());
    *t.field = v->value_or("");
  }
  auto enabled = memberBool(value, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  job.Enabled = enabled->value_or(false);
  return job;
}

}  // namespace

std::vector<CronJob> parseCrontab(std::string_view text) {
  std::vector<CronJob> jobs;
  for (auto &j : numberedJobs(text)) jobs.push_back(std::move(j.job));
  return jobs;
}

std::string buildCronEntry(const CronJob &job) {
  return fmt::format("{}{} {} {} {} {} {}", job.Enabled ? "" : "#", job.Minute, job.Hour, job.Day, job.Month,
                     job.Weekday, job.Command);
}

std::expected<CronActionRequest, std::string> parseCronRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  CronActionRequest request;
  auto action = memberString(*doc, "action");
  if (!action) return std::unexpected(action.error());
  auto id = memberString(*doc, "id");
  if (!id) return std::unexpected(id.error());
  request.Action = action->value_or("");
  request.ID = id->value_or("");
  if (const Json *jobs = findMember(*doc, "jobs"); jobs && !jobs->is_null()) {
    if (!jobs->is_array()) return std::unexpected(decodeError("field \"jobs\"", *jobs));
    for (const Json &item : *jobs) {
      auto job = decodeJob(item);
      if (!job) return std::unexpected(job.error());
      request.Jobs.push_back(std::move(*job));
    }
  }
  return request;
}

std::optional<std::string> cronJobProblem(const CronJob &job) {
  bool lineBreak = false, nul = false;
  for (const std::string *field : {&job.Minute, &job.Hour, &job.Day, &job.Month, &job.Weekday, &job.Command}) {
    lineBreak = lineBreak || field->find_first_of("\r\n") != std::string::npos;
    nul = nul || field->find('\0') != std::string::npos;
  }
  if (lineBreak) return "Invalid job: fields may not contain line breaks";
  if (nul) return "Invalid job: fields may not contain NUL bytes";
  return std::nullopt;
}

std::string appendCronLine(std::string_view text, std::string_view entry) {
  auto lines = splitLines(text);
  if (lines.back().empty()) lines.pop_back();
  lines.push_back(entry);
  return joinLines(lines) + "\n";
}

std::optional<std::string> deleteCronJob(std::string_view text, std::string_view id) {
  auto n = lineOfJob(text, id);
  if (!n) return std::nullopt;
  auto lines = splitLines(text);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*n));
  return joinLines(lines);
}

std::optional<std::string> toggleCronJob(std::string_view text, std::string_view id) {
  auto n = lineOfJob(text, id);
  if (!n) return std::nullopt;
  auto pieces = splitLines(text);
  std::vector<std::string> lines(pieces.begin(), pieces.end());
  std::string &line = lines[*n];
  // The first non-blank character: an indented job stays a job either way.
  std::size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at < line.size() && line[at] == '#') {
    line.erase(at, line.compare(at + 1, 1, " ") == 0 ? 2 : 1);
  } else {
    line.insert(at, 1, '#');
  }
  return joinLines(lines);
}

}  // namespace vt
