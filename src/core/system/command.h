// Running the machine's programs with their output turned into log lines.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Runs a program as root (no shell). Each output line goes to logChan as
// "[STDOUT] ..." or "[STDERR] ..."; returns once the program has ended and
// both streams are read. The error: the start failure or "exit status N".
std::expected<void, std::string> runCmd(const std::string &program, const std::vector<std::string> &args);

// The account and home that user-level commands run as.
struct UserShell {
  std::string account;
  std::string home;
};
// Sends the fallback warning itself when the session user has no account.
UserShell resolveUserShell(const std::string &sessionUser);

// The full argument list of sudo for a user-level command line, PATH prefix included.
std::vector<std::string> userShellCommand(const UserShell &shell, const std::string &commandLine);

// A value as one single-quoted shell word, for the command lines of runAsUser.
std::string shellQuote(std::string_view value);

// Runs a shell command line through a login shell of the configured (or
// session) account: "[USER-SHELL] ... (as ...)", then "  > " and "  ! " lines.
std::expected<void, std::string> runAsUser(const std::string &commandLine, const std::string &sessionUser = "");

// The session user's home when run_as_user is "$SESSION" and the account
// exists; the start-up account's home otherwise.
std::string getHomeForSession(const std::string &sessionUser);

}  // namespace vt
