// The crontab as text: its jobs, a job as a line, and the edits the cron
// tool makes. Everything here is pure; cron.cpp runs `crontab`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct CronJob {
  std::string ID;        // "id": "job_N", N the line's position in the text (from 0)
  std::string Minute;    // "minute"
  std::string Hour;      // "hour"
  std::string Day;       // "day"
  std::string Month;     // "month"
  std::string Weekday;   // "weekday"
  std::string Command;   // "command": the rest of the line, inner spacing kept
  std::string Comment;   // "comment": always empty in listings
  bool Enabled = false;  // "enabled": false for a line commented out with "#"
  std::string Raw;       // "raw": the whole line, trimmed
};

// An environment line of the crontab ("NAME=value"): cron sets it for every
// job below it. Listed, never written by the panel.
struct CronEnvironment {
  std::string Name;   // "name"
  std::string Value;  // "value": as written (quotes kept)
  std::string Raw;    // "raw": the whole line, trimmed
};

struct CronActionRequest {
  std::string Action;         // "action"
  std::vector<CronJob> Jobs;  // "jobs"
  std::string ID;             // "id"
};

// The jobs of a crontab text in line order. Lines are the pieces between line
// feeds, every piece counted (blank lines, comments, settings and the empty
// piece after a final line feed). Skipped: blank lines, comments ("# "),
// environment lines (as cron reads them: a name, optionally quoted, then
// "="), and lines without five schedule fields and a command. A line whose
// schedule is one of cron's "@" words (@reboot, @daily ...) is a job too: its
// Minute holds that word as written, the other four fields stay empty. "#"
// straight before the schedule marks a disabled job.
std::vector<CronJob> parseCrontab(std::string_view text);

// The environment lines of a crontab text, in line order; commented-out ones are not.
std::vector<CronEnvironment> parseCrontabEnvironment(std::string_view text);

// One crontab line: the five schedule fields and the command separated by
// single spaces ("@daily command" for a Minute holding an "@" word), "#" in
// front for a disabled job. Fields go in as they are.
std::string buildCronEntry(const CronJob &job);

// Why the schedule of a job to be added is not one cron takes, naming the
// field ("Invalid hour: 24 (...)"); nullopt when it is. A field is "*", a
// number in its range, a range "a-b", either followed by a step "/n", or a
// list of those separated by commas; months and weekdays also by their
// three-letter names. Minute may instead be one of @reboot, @yearly,
// @annually, @monthly, @weekly, @daily, @midnight and @hourly, the other
// four fields then empty or "*". The command may not be empty.
std::optional<std::string> cronScheduleProblem(const CronJob &job);

// A request body: one JSON object, keys in any letter case, unknown keys
// ignored. The error is the decoder's reason (a member of the wrong type ...).
std::expected<CronActionRequest, std::string> parseCronRequest(std::string_view body);

// Why a job may not be written as one crontab line: a line break (it would
// write lines of its own) or a NUL byte in a schedule field or the command.
std::optional<std::string> cronJobProblem(const CronJob &job);

// The text with `entry` as its new last line, ending in a line feed.
std::string appendCronLine(std::string_view text, std::string_view entry);

// The text without the line of the job `id`; nullopt when no job has that id.
std::optional<std::string> deleteCronJob(std::string_view text, std::string_view id);

// The text with the job `id` switched off ("#" put before its first non-blank
// character) or on again (that "#" and one space after it taken away), every
// other byte kept; nullopt when no job has that id.
std::optional<std::string> toggleCronJob(std::string_view text, std::string_view id);

}  // namespace vt
