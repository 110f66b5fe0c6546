/*
 * Runs child programs and forwards their output to the log line by line, either straight from an
 * argument list or through sudo and a login shell. Both public runners end in runLogged and differ
 * only in the argument list and the line prefixes they hand it. For user-level commands the
 * account is settled first, then the sudo argument list is built from it. Failing to start and
 * ending badly both come back as the error string.
 */
#include "core/system/command.h"

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/system/accounts.h"
#include "core/system/logstream.h"
#include "core/system/process.h"

namespace vt {
namespace {

std::expected<void, std::string> runLogged(std::vector<std::string> args, std::string outPrefix,
                                           std::string errPrefix) {
  SpawnOptions options;
  options.args = std::move(args);
  options.newSession = true;  // apt, debconf, sudo and installers never see a terminal
  // Both callbacks hold references to this function's own parameters, so they must not be called
  // after it returns.
  options.onStdoutLine = [&](std::string_view line) { sendLog(outPrefix + std::string(line)); };
  options.onStderrLine = [&](std::string_view line) { sendLog(errPrefix + std::string(line)); };
  auto result = runProcess(options);
  if (!result) return std::unexpected(result.error());
  if (auto failure = exitError(*result)) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::expected<void, std::string> runCmd(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runLogged(std::move(argv), "[STDOUT] ", "[STDERR] ");
}

UserShell resolveUserShell(const std::string &sessionUser) {
  UserShell shell{appConfig.RealUser, appConfig.RealHome};
  // Both conditions must hold: with an empty session user or any other RunAsUser value, RealUser
  // and RealHome stand and no lookup or warning happens.
  if (!sessionUser.empty() && appConfig.RunAsUser == kSessionUser) {
    if (auto account = lookupAccount(sessionUser)) {
      shell = {account->name, account->home};
    } else {
      // The name is escaped because a newline in it would start a log line of its own.
      sendLog(fmt::format("[WARNING] Failed to look up user {}, falling back to default user",
                          escapeControls(sessionUser)));
    }
  }
  return shell;
}

std::vector<std::string> userShellCommand(const UserShell &shell, const std::string &commandLine) {
  const std::string &h = shell.home;
  std::string pnpm = h + "/.local/share/pnpm";
  // $PNPM_HOME and $PATH stay literal here and are expanded by the login shell. As part of the -c
  // text, the exports run after the profile files, so a PATH set there is extended, not lost.
  std::string prefix = fmt::format("export PNPM_HOME=\"{}\"; export PATH=\"{}:{}:{}:$PNPM_HOME:$PATH\"", pnpm, pnpm,
                                   h + "/.deno/bin", "/usr/local/go/bin");
  return {"sudo", "-u", shell.account, "bash", "-l", "-c", prefix + "; " + commandLine};
}

std::expected<void, std::string> runAsUser(const std::string &commandLine, const std::string &sessionUser) {
  UserShell shell = resolveUserShell(sessionUser);
  // The command line may carry request values (quoted as shell words).
  sendLog(fmt::format("[USER-SHELL] {} (as {})", escapeControls(commandLine), shell.account));
  return runLogged(userShellCommand(shell, commandLine), "  > ", "  ! ");
}

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and reopens
    // it: it's becomes 'it'\''s'. An empty value becomes '', still one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Makes the same choice as resolveUserShell, but falls back without a warning.
std::string getHomeForSession(const std::string &sessionUser) {
  if (!sessionUser.empty() && appConfig.RunAsUser == kSessionUser) {
    if (auto account = lookupAccount(sessionUser)) return account->home;
  }
  return appConfig.RealHome;
}

}  // namespace vt
