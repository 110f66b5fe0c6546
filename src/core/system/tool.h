// Running one of the machine's tools (systemctl, nginx, crontab, ufw, mysql
// ...) so that a failure comes back in the tool's own words: the last lines
// it wrote to standard error, not "exit status 1".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/process.h"

namespace vt {

// How many of a tool's last lines a failure carries.
constexpr std::size_t kToolWordsLines = 20;

struct ToolRun {
  std::string out;  // standard output (with standard error when the options merged them)
  std::string err;  // standard error, when kept apart
  // nullopt: exit status 0. Otherwise what the tool said about it: its last
  // lines of standard error, else of standard output, else the exit status
  // ("exit status 2", "signal: killed") or the reason it could not start.
  std::optional<std::string> failure;
  // Set with `failure`: the bare error text of the run ("exit status 2",
  // "signal: killed", or the reason it could not start), for replies whose
  // wording is fixed; the tool's words then go beside it.
  std::optional<std::string> exitText;
  bool timedOut = false;  // killed at the options' time limit
};

// The last `count` lines of `text`, blank lines at either end left out.
std::string lastLines(std::string_view text, std::size_t count = kToolWordsLines);

// The outcome of a run made with runProcess (or runMySQLTool, runPipeline ...).
ToolRun toolOutcome(std::expected<ProcessResult, std::string> ran);

// runProcess with a session of its own (no terminal to prompt on), and the
// outcome as above. The options' callbacks, if any, still get every line.
ToolRun runTool(SpawnOptions options);
// The same for a plain argument list, with optional standard input and time limit.
ToolRun runTool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// `systemctl VERB -- UNIT`, output and errors in the order written. When the
// job failed, systemctl only points at `systemctl status`; the failure then
// carries the unit's last log lines from there (the daemon's own complaint,
// such as nginx's configuration error) in place of that pointer.
ToolRun runSystemctl(std::string_view verb, const std::string &unit,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace vt
