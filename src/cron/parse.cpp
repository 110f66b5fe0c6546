/*
 * Reads a crontab text into jobs and settings, decodes and checks requests, and edits the text
 * line by line. Listing, deleting and toggling all go through numberedJobs, so an id names the
 * same line in each of them while the text stays the same. The edits split the text at line feeds
 * and join it again, which leaves the lines they don't touch as they were. buildCronEntry checks
 * nothing, so cronJobProblem and cronScheduleProblem have to come before it when the fields are
 * not known to be good.
 */
#include "cron/parse.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "core/base/json.h"
#include "core/base/regex.h"
#include "core/base/text.h"

namespace vt {
namespace {

// The pieces are views into `text`, which must outlive them. There is one more piece than there
// are line feeds, so the result is never empty: "" gives one empty piece, "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Undoes splitLines exactly: an empty last piece brings the final line feed back. Takes views or
// strings, since toggleCronJob has to own the lines it changes.
template <class Lines>
std::string joinLines(const Lines &lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Only a hash with a space after it is skipped here. "#5 ..." and "#\t5 ..." go on to be read as
// disabled jobs.
bool skipped(std::string_view line) { return line.empty() || line.starts_with("# "); }

constexpr std::string_view kAtWords[] = {"@reboot", "@yearly", "@annually", "@monthly",
                                         "@weekly", "@daily",  "@midnight", "@hourly"};

bool isAtWord(std::string_view word) {
  return std::find(std::begin(kAtWords), std::end(kAtWords), word) != std::end(kAtWords);
}

// Bytes as they are (Latin-1): a command in any encoding is matched whole.
RE2::Options bytewise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2 &jobLine() {
  // Group 1 is the hash, 2 to 6 the schedule fields, 7 the command. The fields are any words:
  // "#this comment has more than seven words" passes as a disabled job, as nothing here checks
  // ranges.
  static const RE2 re(R"(^(?:(#)\s*)?(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+)$)", bytewise());
  return re;
}

const RE2 &atJobLine() {
  static const RE2 re(R"(^(?:(#)\s*)?(@\S+)\s+(.+)$)", bytewise());
  return re;
}

// As cron reads an environment line: a name (in quotes, or up to a blank or
// "="), blanks, "=", then the value.
const RE2 &environmentLine() {
  // A bare name ends at a blank, so "5 * * * * X=1 run" is no setting: after "5" and the blank
  // comes "*", not "=".
  static const RE2 re(R"re(^(?:"([^"]*)"|'([^']*)'|([^\s="']+))\s*=\s*(.*)$)re", bytewise());
  return re;
}

bool isEnvironmentLine(std::string_view trimmed) { return partialMatch(trimmed, environmentLine()); }

// Carries the line index beside the job, so that lineOfJob need not take the number out of the id
// again.
struct NumberedJob {
  std::size_t line;
  CronJob job;
};

// The one place that gives out ids. Whatever it skips has no id, and so can't be deleted or
// toggled either.
std::vector<NumberedJob> numberedJobs(std::string_view text) {
  std::vector<NumberedJob> jobs;
  auto lines = splitLines(text);
  // `n` counts skipped lines too: in "x\n5 4 * * * run" the job is job_1.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = trimBlanks(lines[n]);
    if (skipped(line)) continue;
    // cron takes such a line as a setting, whatever follows; commented out,
    // it would become one when switched on.
    std::string_view uncommented = line.starts_with('#') ? trimBlanks(line.substr(1)) : line;
    if (isEnvironmentLine(uncommented)) continue;
    Capture hash, fields[6];
    CronJob job;
    // Tried before the five-field form, which would also match "@daily a b c d e" and take "a" to
    // "d" as schedule fields. In both forms fields[5] is the command.
    if (fullMatch(line, atJobLine(), &hash, &fields[0], &fields[5])) {
      // Leaves the line out instead of trying jobLine, which could take an unknown word as a
      // minute.
      if (!isAtWord(fields[0].text)) continue;
      job.Minute = fields[0].text;
    } else if (fullMatch(line, jobLine(), &hash, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                         &fields[5])) {
      job.Minute = fields[0].text;
      job.Hour = fields[1].text;
      job.Day = fields[2].text;
      job.Month = fields[3].text;
      job.Weekday = fields[4].text;
    } else {
      continue;
    }
    job.ID = fmt::format("job_{}", n);
    job.Command = fields[5].text;
    job.Enabled = hash.empty();  // group 1 is "#" when it matched
    job.Raw = line;
    jobs.push_back({n, std::move(job)});
  }
  return jobs;
}

// Compares whole ids instead of reading a number, so "job_05", "5" and the number of a comment
// line find nothing. The index returned is valid for splitLines of the same text.
std::optional<std::size_t> lineOfJob(std::string_view text, std::string_view id) {
  for (const auto &j : numberedJobs(text)) {
    if (j.job.ID == id) return j.line;
  }
  return std::nullopt;
}

std::string decodeError(std::string_view what, const Json &value) {
  return fmt::format("json: cannot decode {} into {}", value.type_name(), what);
}

// A missing text member becomes "" and a missing "enabled" false, so a job sent without it is
// written with "#" in front. A member of the wrong type ends the decoding with its error.
std::expected<CronJob, std::string> decodeJob(const Json &value) {
  if (!value.is_object()) return std::unexpected(decodeError("a cron job", value));
  CronJob job;
  struct {
    std::string_view key;
    std::string *field;
  } const texts[] = {{"id", &job.ID},           {"minute", &job.Minute},   {"hour", &job.Hour},
                     {"day", &job.Day},         {"month", &job.Month},     {"weekday", &job.Weekday},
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

std::vector<CronEnvironment> parseCrontabEnvironment(std::string_view text) {
  std::vector<CronEnvironment> settings;
  for (std::string_view piece : splitLines(text)) {
    std::string_view line = trimBlanks(piece);
    // Needed because a bare name may hold a hash: "#OFF=1" would otherwise be listed as a setting
    // called "#OFF".
    if (line.starts_with('#')) continue;
    Capture doubleQuoted, singleQuoted, bare, value;
    if (!fullMatch(line, environmentLine(), &doubleQuoted, &singleQuoted, &bare, &value)) continue;
    // At most one of the three groups took part in the match, and the others are empty.
    std::string_view name = !bare.empty() ? bare.text : !doubleQuoted.empty() ? doubleQuoted.text : singleQuoted.text;
    // Quotes are taken off the name but stay on the value: "A B"='x' gives the name A B and the
    // value 'x'.
    settings.push_back({std::string(name), std::string(value.text), std::string(line)});
  }
  return settings;
}

// With an "@" word the other four fields are dropped, whatever they hold. In the five-field form
// an empty field would leave two spaces, and the next field would be read in its place.
std::string buildCronEntry(const CronJob &job) {
  if (job.Minute.starts_with('@')) return fmt::format("{}{} {}", job.Enabled ? "" : "#", job.Minute, job.Command);
  return fmt::format("{}{} {} {} {} {} {}", job.Enabled ? "" : "#", job.Minute, job.Hour, job.Day, job.Month,
                     job.Weekday, job.Command);
}

// A missing action or id comes back as "", and missing jobs as an empty list; judging those is
// left to the caller.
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
      // One bad job refuses the whole request, so the caller never gets part of a list.
      if (!job) return std::unexpected(job.error());
      request.Jobs.push_back(std::move(*job));
    }
  }
  return request;
}

std::optional<std::string> cronJobProblem(const CronJob &job) {
  bool lineBreak = false, nul = false;
  // These are the six fields buildCronEntry writes. ID, Comment and Raw never reach the line, so
  // they are not checked.
  for (const std::string *field : {&job.Minute, &job.Hour, &job.Day, &job.Month, &job.Weekday, &job.Command}) {
    lineBreak = lineBreak || field->find_first_of("\r\n") != std::string::npos;
    nul = nul || field->find('\0') != std::string::npos;
  }
  if (lineBreak) return "Invalid job: fields may not contain line breaks";
  if (nul) return "Invalid job: fields may not contain NUL bytes";
  return std::nullopt;
}

namespace {

// Both bounds are included. `low` is also the number of the first name: "jan" is 1, "sun" is 0.
struct FieldForm {
  std::string_view field;  // its name in messages
  int low, high;
  const std::vector<std::string_view> *names;  // names for low, low + 1 ...; nullptr when none
  std::string_view hint;
};

// Lower case and exactly three letters, as fieldValue lowers only the input and compares three
// characters.
const std::vector<std::string_view> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
const std::vector<std::string_view> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const FieldForm kMinute{"minute", 0, 59, nullptr, "0-59"};
const FieldForm kHour{"hour", 0, 23, nullptr, "0-23"};
const FieldForm kDay{"day", 1, 31, nullptr, "1-31"};
const FieldForm kMonth{"month", 1, 12, &kMonthNames, "1-12 or jan-dec"};
const FieldForm kWeekday{"weekday", 0, 7, &kDayNames, "0-7 or sun-sat"};

// A number of at most two digits, or a name of the field.
std::optional<int> fieldValue(std::string_view text, const FieldForm &form) {
  // Two digits at most keep the value below 100, so it can't overflow; "05" counts as 5.
  if (!text.empty() && text.size() <= 2 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < form.low || value > form.high) return std::nullopt;
    return value;
  }
  if (!form.names || text.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < form.names->size(); ++i) {
    std::string_view name = (*form.names)[i];
    bool same = true;
    // The cast matters for bytes above 127: std::tolower is undefined for a negative char.
    for (std::size_t k = 0; k < 3; ++k) same = same && std::tolower(static_cast<unsigned char>(text[k])) == name[k];
    if (same) return form.low + static_cast<int>(i);
  }
  return std::nullopt;
}

// "*", "a", "a-b", "*/n" or "a-b/n".
bool validItem(std::string_view item, const FieldForm &form) {
  std::string_view range = item.substr(0, item.find('/'));
  bool stepped = range.size() != item.size();
  if (range == "*") {
  } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
    // Names compare by number, so "fri-sun" is 5-0 and refused, while "5-7" passes.
    auto low = fieldValue(range.substr(0, dash), form), high = fieldValue(range.substr(dash + 1), form);
    if (!low || !high || *low > *high) return false;
  } else {
    // A single value takes no step.
    return !stepped && fieldValue(range, form).has_value();
  }
  if (!stepped) return true;
  std::string_view step = item.substr(range.size() + 1);
  if (step.empty() || step.size() > 2 ||
      !std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = (step.size() == 2 ? (step[0] - '0') * 10 + (step[1] - '0') : step[0] - '0');
  return n >= 1 && n <= form.high;
}

// Each item must pass by itself. "1," leaves an empty last item, which validItem refuses.
bool validField(std::string_view text, const FieldForm &form) {
  if (text.empty()) return false;
  for (;;) {
    auto comma = text.find(',');
    if (!validItem(text.substr(0, comma), form)) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string> cronScheduleProblem(const CronJob &job) {
  if (job.Minute.starts_with('@')) {
    if (!isAtWord(job.Minute))
      return fmt::format(
          "Invalid minute: {} (@reboot, @yearly, @annually, @monthly, @weekly, @daily, @midnight or @hourly)",
          job.Minute);
    // buildCronEntry would drop these values without a word, so a value other than "*" is refused
    // instead.
    for (auto [field, value] : {std::pair<std::string_view, const std::string *>{"hour", &job.Hour},
                                {"day", &job.Day},
                                {"month", &job.Month},
                                {"weekday", &job.Weekday}}) {
      if (!value->empty() && *value != "*")
        return fmt::format("Invalid {}: {} (a schedule such as {} stands alone: leave it empty or *)", field, *value,
                           job.Minute);
    }
  } else {
    // Checked in the order of the line; the first bad field is the one reported.
    for (auto [form, value] : {std::pair<const FieldForm *, const std::string *>{&kMinute, &job.Minute},
                               {&kHour, &job.Hour},
                               {&kDay, &job.Day},
                               {&kMonth, &job.Month},
                               {&kWeekday, &job.Weekday}}) {
      if (!validField(*value, *form))
        return fmt::format("Invalid {}: {} (use {}, *, lists, ranges and steps such as 1,5 1-5 */10)", form->field,
                           *value, form->hint);
    }
  }
  // A command of blanks only would be trimmed away when the line is read back, leaving five fields
  // and no job.
  if (trimBlanks(job.Command).empty()) return "Invalid command: a job needs a command";
  return std::nullopt;
}

std::string appendCronLine(std::string_view text, std::string_view entry) {
  auto lines = splitLines(text);
  // Drops just the piece after the final line feed, so the entry doesn't land below a new blank
  // line. Other blank lines at the end stay.
  if (lines.back().empty()) lines.pop_back();
  lines.push_back(entry);
  return joinLines(lines) + "\n";
}

std::optional<std::string> deleteCronJob(std::string_view text, std::string_view id) {
  auto n = lineOfJob(text, id);
  if (!n) return std::nullopt;
  auto lines = splitLines(text);
  // Every later line moves up by one, so ids listed before the deletion no longer fit the jobs
  // below it.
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
  // The line is known to be a job, so a hash here marks it disabled. A tab after the hash stays:
  // "#\t0 ..." becomes "\t0 ...".
  if (at < line.size() && line[at] == '#') {
    line.erase(at, line.compare(at + 1, 1, " ") == 0 ? 2 : 1);
  } else {
    line.insert(at, 1, '#');
  }
  return joinLines(lines);
}

}  // namespace vt
