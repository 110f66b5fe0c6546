// The process table as ps prints it, turned into records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct ProcessInfo {
  int PID = 0;          // "pid"
  std::string User;     // "user"
  double CPU = 0;       // "cpu"
  double MEM = 0;       // "mem"
  std::string Command;  // "command": the program's name
  std::string Args;     // "args": the whole command line, arguments and all
};

inline constexpr std::size_t kTopProcesses = 50;
// A command line longer than this is cut (the kernel allows megabytes).
inline constexpr std::size_t kMaxCommandLine = 4096;

// Output of `ps -eo pid,user,pcpu,pmem,comm --no-headers --sort=-pcpu`: the
// busiest processes first, at most kTopProcesses of them. Lines with fewer
// than five fields are skipped; a column that is not a number reads as 0.
std::vector<ProcessInfo> parseProcessList(std::string_view psOutput);

// A process's /proc/PID/cmdline (arguments ended by NUL bytes) as one line:
// the arguments joined with single spaces. A process without one (a kernel
// thread, or one that has just ended) shows its name in brackets, as ps does.
std::string commandLine(std::string_view cmdline, std::string_view name);

// The pid a kill request body asks to kill: `action` "kill" and a `pid`
// above 0, read leniently (see decodeLeniently); nullopt for anything else.
std::optional<long long> parseKillRequest(std::string_view body);

}  // namespace vt
