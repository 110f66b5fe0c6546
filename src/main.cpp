// Start-up: flags, the root check, the start-up account, config.json, the
// templates, the live log, the routes, the banner, and then serving.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/config.h"
#include "core/base/flags.h"
#include "core/base/memory.h"
#include "core/base/out.h"
#include "core/base/shutdown.h"
#include "core/http/server.h"
#include "core/http/session_end.h"
#include "core/http/tls_cert.h"
#include "core/panel/auth.h"
#include "core/panel/pages.h"
#include "core/system/accounts.h"
#include "core/system/logstream.h"
#include "core/system/state.h"
#include "install/install.h"
#include "install/plan.h"
#include "routes.h"

using namespace vt;

namespace {

using ConfigText = std::expected<std::string, std::string>;

// The account that stands for "the user" of the machine.
std::string startupAccountName(const ConfigText &configText) {
  // SUDO_USER comes before config.json; when set but empty it counts as unset.
  if (const char *sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) return sudoUser;
  if (configText) {
    // This parse serves only to read RunAsUser: appConfig is not filled until the account has been
    // looked up.
    Config scratch = parseConfig(*configText);
    if (scratch.RunAsUser == kSessionUser) {
      say("INFO: run_as_user is set to $SESSION (per-session user)\n"
          "      During service startup, using 'root' for system operations.\n"
          "      User commands will run as the authenticated web UI user.\n");
      // The per-session marker is not an account name, so it must not reach lookupAccount; root
      // stands in for it.
      return "root";
    }
    if (!scratch.RunAsUser.empty()) {
      sayf("Using user from config.json: {}\n", scratch.RunAsUser);
      return scratch.RunAsUser;
    }
  }
  say("WARNING: SUDO_USER not set and run_as_user not configured in config.json.\n"
      "         User-level commands (pnpm, gemini, etc.) will run as root.\n");
  return "root";
}

}  // namespace

int main(int argc, char **argv) {
  tuneMalloc();
  // Without this, writing to a connection the browser has closed would end the whole process;
  // ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  FlagParse flags = parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  // Asking for help is a success and exits with 0, while a bad flag prints its reason before the
  // same text and exits with 2. Both are settled before the root check, so they work for ordinary
  // users.
  if (flags.outcome == FlagParse::Outcome::Help) {
    std::fputs(usageText(argv[0]).c_str(), stderr);
    return 0;
  }
  if (flags.outcome == FlagParse::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", flags.error.c_str(), usageText(argv[0]).c_str());
    return 2;
  }
  // Stays empty without the flag, and the banner uses that to decide whether to print a password.
  if (flags.flags.otp) oneTimePassword = generateRandomString(6);

  if (geteuid() != 0) {
    say("CRITICAL ERROR: This tool must be run as ROOT (sudo).\n");
    return 1;
  }

  // Read once and used four times below: for the account, the settings, the MySQL password and the
  // TLS files. A failed read is not fatal, as the defaults take over.
  ConfigText configText = readWholeFile(std::string(kConfigFile));
  std::string userName = startupAccountName(configText);
  auto account = lookupAccount(userName);
  if (!account) fatal(fmt::format("Failed to look up user {}: {}", userName, account.error()));

  if (configText) {
    appConfig = parseConfig(*configText);
  } else {
    say("Config not found, using defaults...\n");
    appConfig = defaultConfig();
  }
  // A secret of its own: never part of Config, so never in a reply.
  if (configText) setMysqlRootPassword(parseMysqlRootPassword(*configText));
  // Must follow the assignments above, which replace appConfig as a whole and would wipe these two
  // fields.
  appConfig.RealUser = account->name;
  appConfig.RealHome = account->home;

  // Set before startSessionAccountChecks is called, so the checks start out with the chosen
  // interval.
  if (const char *every = std::getenv("VT_ACCOUNT_CHECK_SECONDS"); every && *every)
    sessionAccountCheckInterval = std::chrono::seconds(std::strtoll(every, nullptr, 10));

  if (auto loaded = loadPageTemplates(); !loaded) fatal(loaded.error());
  // Detached because nothing joins it: it runs beside the server until the process ends.
  std::thread(broadcastLogs).detach();
  startSessionSweeper();
  startSessionAccountChecks();
  Router router(routeTable());
  catchStopSignals();
  // The hooks run once configuration, account and templates are in place, and before the first
  // request is served.
  for (const auto &hook : startupHooks()) hook();

  // The flag wins over config.json, and 6432 is used when neither names a port.
  std::string port = !flags.flags.port.empty() ? flags.flags.port : !appConfig.Port.empty() ? appConfig.Port : "6432";
  listenPort = port;
  // HTTPS: the files config.json names, else with -tls a certificate of our own.
  std::optional<TlsFiles> tls;
  if (configText) {
    auto member = parseTlsMember(*configText);
    // A faulty TLS entry stops the start, so the panel never falls back to plain HTTP when HTTPS
    // was asked for there.
    if (!member) fatal(member.error());
    tls = *member;
  }
  // Files named in config.json take precedence, so -tls makes no certificate when they are
  // present.
  if (!tls && flags.flags.tls) {
    auto made = ensureSelfSignedCertificate(stateDir() + "/tls", machineCertNames());
    if (!made) fatal("TLS certificate: " + made.error());
    tls = *made;
  }
  std::string banner = fmt::format("\n>>> Vantorel Running <<<\nUI: {}://localhost:{}\nUser: {}",
                                   tls ? "https" : "http", port, userName);
  if (!oneTimePassword.empty())
    banner += fmt::format("\nOne-Time Password: \033[1;32m{}\033[0m\n(Use this OTP with username '{}' to login)\n",
                          oneTimePassword, userName);
  banner += "\n----------------------------\n";
  say(banner);

  // The banner is printed before this call because serve holds the main thread; what it returns is
  // the reason for stopping, which fatal reports.
  fatal(serve(port, router, tls));
}
