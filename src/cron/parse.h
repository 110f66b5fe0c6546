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
  std::string ID;       // "id": "job_N", N the line's position in the text (from 0)
  std::string Minute;   // "minute"
  std::string Hour;     // "hour"
  std::string Day;      // "day"
  std::string Month;    // "month"
  std::string Weekday;  // "weekday"
  std::string Command;  // "command": the rest of the line, inner spacing kept
  std::string Comment;  // "comment": always empty in listings
  bool Enabled = false; // "enabled": false for a line commented out with "#"
  std::string Raw;      // "raw": the whole line, trimmed
};

struct CronActionRequest {
  std::string Action;         // "action"
  std::vector<CronJob> Jobs;  // "jobs"
  std::string ID;             // "id"
};

// The jobs of a crontab text in line order. Lines are the pieces between line
// feeds, every piece counted (blank lines, comments, settings and the empty
// piece after a final line feed). Skipped: blank lines, comments ("# "), the
// SHELL=, PATH=, MAILTO= and HOME= settings, and lines without five schedule
// fields and a command. "#" straight before the schedule marks a disabled job.
std::vector<CronJob> parseCrontab(std::string_view text);

// One crontab line: the five schedule fields and the command separated by
// single spaces, "#" in front for a disabled job. Fields go in as they are.
std::string buildCronEntry(const CronJob &job);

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
