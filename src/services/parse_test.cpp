/*
 * Checks the services parsers on plain strings: unit listings, is-enabled answers, request bodies
 * and the texts of an action's outcome. No systemctl runs here; one listing comes from a fixture
 * file and the tool results are built by hand. Most checks are tables walked by a loop, and a
 * failure prints the row's name or its text to tell which case broke. Where later lines index a
 * list or read a result, an ASSERT on its size or state comes first and ends the test if it fails.
 */
#include "services/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

// Binds the shared fixture helper to the "services" group, so a test gives the file name alone.
std::string fixture(const std::string &name) { return vt::testing::fixture("services", name); }

// The expected text fields of one ServiceInfo. A row written as {} leaves all five pointers null,
// so it must never reach expectService: comparing a std::string with a null pointer is undefined.
struct Want {
  const char *name, *loaded, *active, *sub, *description;
};

// Uses EXPECT throughout, so one wrong field does not hide the others. `name` is the label of a
// table row and stays empty where the unit's own name is enough to find the entry.
void expectService(const vt::ServiceInfo &s, const Want &w, std::string_view name = {}) {
  EXPECT_EQ(s.Name, w.name) << name;
  EXPECT_EQ(s.Loaded, w.loaded) << name << " " << w.name;
  EXPECT_EQ(s.Active, w.active) << name << " " << w.name;
  EXPECT_EQ(s.Sub, w.sub) << name << " " << w.name;
  EXPECT_EQ(s.Description, w.description) << name << " " << w.name;
  EXPECT_FALSE(s.Enabled) << name << " " << w.name;  // filled from is-enabled, not from the listing
}

}  // namespace

TEST(ParseSystemctlList, ReadsAListingWithFailedAndMissingUnits) {
  // The "●" before a failed or not-found unit is no part of the unit.
  auto list = vt::parseSystemctlList(fixture("list_units.txt"));
  // In the order of the listing, which the parser keeps. Only the first field loses its
  // ".service", so the description of plymouth-quit-wait still has it. The doubled backslashes are
  // C++ escapes for single ones: the parser passes systemd's "\x2d" on undecoded.
  Want want[] = {
      {"apparmor", "loaded", "active", "exited", "Load AppArmor profiles"},
      {"apt-daily-upgrade", "loaded", "inactive", "dead", "Daily apt upgrade and clean activities"},
      {"cron", "loaded", "active", "running", "Regular background program processing daemon"},
      {"dbus", "loaded", "active", "running", "D-Bus System Message Bus"},
      {"getty@tty1", "loaded", "active", "running", "Getty on tty1"},
      {"mariadb", "loaded", "failed", "failed", "MariaDB 10.11.14 database server"},
      {"nginx", "loaded", "active", "running", "A high performance web server and a reverse proxy server"},
      {"plymouth-quit-wait", "not-found", "inactive", "dead", "plymouth-quit-wait.service"},
      {"ssh", "loaded", "active", "running", "OpenBSD Secure Shell server"},
      {"systemd-fsck@dev-disk-by\\x2duuid-3C2A\\x2d1F4B", "loaded", "active", "exited",
       "File System Check on /dev/disk/by-uuid/3C2A-1F4B"},
      {"systemd-journald", "loaded", "active", "running", "Journal Service"},
      {"ufw", "loaded", "active", "exited", "Uncomplicated firewall"},
      {"unattended-upgrades", "loaded", "inactive", "dead", "Unattended Upgrades Shutdown"},
  };
  // A shorter list would make list[i] below read past its end, and a longer one would leave extra
  // units unnoticed.
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectService(list[i], want[i]);
}

// One line or none is expected from each text. The marker is dropped before the fields are
// counted, so "● x.service not-found inactive" has three left and is skipped, while a "●" further
// along is an ordinary word of the description. Fields are split on runs of blanks and joined
// again with one space, so "A   B\tC" reads back as "A B C". A unit called just ".service" is kept
// with an empty name.
TEST(ParseSystemctlList, ReadsEachLineOnItsOwnTerms) {
  struct Row {
    const char *name, *text;
    // How many records the text must give, 0 or 1. With 0 the row's `want` is left as {}.
    std::size_t count;
    Want want;
  } rows[] = {
      {"three fields", "x.service loaded active\n", 0, {}},
      {"exactly four fields", "x.service loaded active running\n", 1, {"x", "loaded", "active", "running", ""}},
      {"spaces in the description",
       "  x.service loaded active running  A   B\tC  \n",
       1,
       {"x", "loaded", "active", "running", "A B C"}},
      {"a name of just .service", ".service loaded active running D\n", 1, {"", "loaded", "active", "running", "D"}},
      {"a name shorter than the suffix", "ice loaded active running\n", 1, {"ice", "loaded", "active", "running", ""}},
      {"another unit type keeps its suffix",
       "x.socket loaded active listening S\n",
       1,
       {"x.socket", "loaded", "active", "listening", "S"}},
      {"the suffix only at the end",
       "a.service.d loaded active running\n",
       1,
       {"a.service.d", "loaded", "active", "running", ""}},
      {"marker outside a UTF-8 locale",
       "* x.service loaded failed failed X\n",
       1,
       {"x", "loaded", "failed", "failed", "X"}},
      {"marker and three fields", "\u25CF x.service not-found inactive\n", 0, {}},
      {"a marker inside the description stays",
       "x.service loaded active running A \u25CF B\n",
       1,
       {"x", "loaded", "active", "running", "A \u25CF B"}},
      {"carriage returns and blank lines",
       "\n\r\n  x.service loaded active running D\r\n\n",
       1,
       {"x", "loaded", "active", "running", "D"}},
      {"no trailing line feed", "x.service loaded active running", 1, {"x", "loaded", "active", "running", ""}},
      {"nothing at all", "", 0, {}},
  };
  for (const auto &row : rows) {
    auto list = vt::parseSystemctlList(row.text);
    ASSERT_EQ(list.size(), row.count) << row.name;
    // Rows that expect nothing have no list[0] and only null pointers in `want`.
    if (row.count == 1) expectService(list[0], row.want, row.name);
  }
}

// The sequence b, a, b shows both rules at once: sorting would give a, b, b, and dropping repeats
// would leave two entries. With exactly four fields on each line the descriptions are empty.
TEST(ParseSystemctlList, KeepsOrderAndRepeats) {
  auto list = vt::parseSystemctlList("b.service l a s\na.service l a s\nb.service l a s\n");
  Want want[] = {{"b", "l", "a", "s", ""}, {"a", "l", "a", "s", ""}, {"b", "l", "a", "s", ""}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectService(list[i], want[i]);
}

// The whole output is trimmed at its ends and compared as one string. Hence "enabled\nenabled\n"
// is false, as the inner line feed stays, "enabled-runtime" does not count as a prefix match, and
// "Enabled" fails on its case.
TEST(ParseIsEnabled, OnlyEnabledItself) {
  const std::pair<const char *, bool> cases[] = {
      {"enabled\n", true}, {"  enabled \r\n", true},      {"disabled\n", false}, {"static\n", false},
      {"masked\n", false}, {"enabled-runtime\n", false},  {"alias\n", false},    {"Enabled\n", false},
      {"", false},         {"enabled\nenabled\n", false},
  };
  for (const auto &[output, enabled] : cases) EXPECT_EQ(vt::parseIsEnabled(output), enabled) << output;
}

// Standard output has bare words without unit names, so the match rests on position, corrected by
// the SysV names on standard error.
TEST(ParseIsEnabledRun, MatchesEachLineToItsUnit) {
  using Answers = std::vector<std::optional<std::string>>;
  // The order matters: each row's answers are listed by these positions, whatever order the output
  // came in. There are always four answers, with nullopt for a unit that got none.
  const std::vector<std::string> units = {"cron.service", "dbus.service", "ghost.service", "ssh.service"};
  // Ends in a line feed because the rows build whole lines of standard error from it.
  const std::string kSysv = " is not a native service, redirecting to systemd-sysv-install.\n";
  struct Case {
    const char *name;
    std::string out, err;
    Answers answers;
  };
  // In "SysV units first", dbus and ghost (positions 1 and 2) are named on standard error, so the
  // lines are dealt out in the order 1, 2, 0, 3. That gives dbus "enabled", ghost "disabled", cron
  // "enabled" and ssh "static". In the row after it ssh is named, the order is 3, 0, 1, 2, and the
  // two lines reach ssh and cron only. The last three rows show that one unmatchable line discards
  // the good ones too, since a shifted answer would land on the wrong unit.
  const Case cases[] = {
      {"every unit answered", "enabled\nstatic\ndisabled\nalias\n", "", {"enabled", "static", "disabled", "alias"}},
      {"stops at the first unit without a unit file",
       "enabled\nstatic\n",
       "Failed to get unit file state for ghost.service: No such file or directory\n",
       {"enabled", "static", std::nullopt, std::nullopt}},
      {"no bus: nothing answered",
       "",
       "Failed to connect to bus: No such file or directory\n",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a last line without its line feed, CRLF",
       "enabled\r\nmasked\r\nindirect\r\ngenerated",
       "",
       {"enabled", "masked", "indirect", "generated"}},
      // SysV scripts are answered first, in the order given, then the others.
      {"SysV units first",
       "enabled\ndisabled\nenabled\nstatic\n",
       "dbus.service" + kSysv + "Executing: /lib/systemd/systemd-sysv-install is-enabled dbus\n" + "ghost.service" +
           kSysv + "Executing: /lib/systemd/systemd-sysv-install is-enabled ghost\n",
       {"enabled", "enabled", "disabled", "static"}},
      {"a SysV unit, then a failure",
       "disabled\nenabled\n",
       "ssh.service" + kSysv + "Failed to get unit file state for dbus.service: No such file or directory\n",
       {"enabled", std::nullopt, std::nullopt, "disabled"}},
      {"a SysV name not asked for is no unit of ours",
       "enabled\n",
       "other.service" + kSysv,
       {"enabled", std::nullopt, std::nullopt, std::nullopt}},
      {"more lines than units",
       "enabled\nenabled\nenabled\nenabled\nenabled\n",
       "",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an empty line", "enabled\n\nstatic\n", "", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a line of two words", "enabled\nnot found\n", "", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  // Compares whole vectors, so a missing answer is told apart from an empty string and the length
  // is checked as well.
  for (const auto &c : cases) EXPECT_EQ(vt::parseIsEnabledRun(units, c.out, c.err), c.answers) << c.name;
}

// A body with two faults gets the message of the check that comes first: an empty name with the
// action "explode" is refused for its name. A change in the order of the checks shows up here as a
// changed message.
TEST(ParseServiceRequest, ChecksInTheOrderTheApiAnswers) {
  // Must equal the parser's message to the letter; the "\\" is one backslash in the text.
  const std::string kBadUnit = "Invalid service name: letters, digits and :-_.@\\ only, not starting with -";
  struct Case {
    const char *name;
    std::string body;
    int status;  // 0: accepted
    std::string message;
    // Compared only for accepted rows, so refused ones leave it at its default.
    vt::ServiceAction kind = vt::ServiceAction::Status;
    std::string unit = "";  // the unit systemctl is given, when accepted
  };
  // The ending decides the unit: "php8.4-fpm" has a dot but no unit type, so it gets ".service",
  // while "reboot.target" is refused. The machine-stopping units are compared after that step, so
  // "systemd-reboot" is caught without its suffix, though its status may be read. "-H host" passes
  // for stop but not for details, the one action that wants isUnitName. The overlong name is 250
  // letters plus the 8 of ".service", 258 in all and over the limit of 256. A null name counts as
  // missing, but a number is an invalid request.
  const Case cases[] = {
      {"start", R"({"action":"start","name":"nginx"})", 0, "", vt::ServiceAction::Start, "nginx.service"},
      {"keys in any case", R"({"ACTION":"disable","Name":"nginx","x":1})", 0, "", vt::ServiceAction::Disable,
       "nginx.service"},
      {"a name that looks like an option", R"({"action":"stop","name":"-H host"})", 0, "", vt::ServiceAction::Stop,
       "-H host.service"},
      {"status", R"({"action":"status","name":"nginx"})", 0, "", vt::ServiceAction::Status, "nginx.service"},
      {"with its suffix", R"({"action":"restart","name":"nginx.service"})", 0, "", vt::ServiceAction::Restart,
       "nginx.service"},
      {"a template instance", R"({"action":"start","name":"getty@tty1"})", 0, "", vt::ServiceAction::Start,
       "getty@tty1.service"},
      {"a dot that is no unit type", R"({"action":"start","name":"php8.4-fpm"})", 0, "", vt::ServiceAction::Start,
       "php8.4-fpm.service"},
      {"a target", R"({"action":"start","name":"reboot.target"})", 400, "Only services can be managed here"},
      {"status of a target", R"({"action":"status","name":"multi-user.target"})", 400,
       "Only services can be managed here"},
      {"a socket", R"({"action":"stop","name":"ssh.socket"})", 400, "Only services can be managed here"},
      {"a timer", R"({"action":"disable","name":"apt-daily.timer"})", 400, "Only services can be managed here"},
      {"a mount", R"({"action":"stop","name":"-.mount"})", 400, "Only services can be managed here"},
      {"a unit that reboots", R"({"action":"start","name":"systemd-reboot"})", 400,
       "systemd-reboot.service stops the machine: it is not started from here"},
      {"a unit that powers off", R"({"action":"restart","name":"systemd-poweroff.service"})", 400,
       "systemd-poweroff.service stops the machine: it is not started from here"},
      {"halt", R"({"action":"start","name":"systemd-halt"})", 400,
       "systemd-halt.service stops the machine: it is not started from here"},
      {"kexec", R"({"action":"start","name":"systemd-kexec"})", 400,
       "systemd-kexec.service stops the machine: it is not started from here"},
      {"soft-reboot", R"({"action":"start","name":"systemd-soft-reboot.service"})", 400,
       "systemd-soft-reboot.service stops the machine: it is not started from here"},
      {"its status is shown", R"({"action":"status","name":"systemd-reboot"})", 0, "", vt::ServiceAction::Status,
       "systemd-reboot.service"},
      {"a pattern", R"({"action":"stop","name":"*"})", 400, "Invalid service name"},
      {"a pattern with a suffix", R"({"action":"stop","name":"ssh?.service"})", 400, "Invalid service name"},
      {"not JSON", "action=start", 400, "Invalid request"},
      {"empty body", "", 400, "Invalid request"},
      {"an array", R"([{"action":"start","name":"x"}])", 400, "Invalid request"},
      {"name of the wrong type", R"({"action":"start","name":1})", 400, "Invalid request"},
      {"no name", R"({"action":"start"})", 400, "Service name is required"},
      {"empty name, unknown action", R"({"action":"explode","name":""})", 400, "Service name is required"},
      {"null name", R"({"action":"start","name":null})", 400, "Service name is required"},
      {"a NUL byte in the name", R"({"action":"start","name":"a\u0000b"})", 400, "Invalid service name"},
      {"capital action", R"({"action":"Start","name":"nginx"})", 400, "Unknown action: Start"},
      {"no action", R"({"name":"nginx"})", 400, "Unknown action: "},
      {"reload is not offered", R"({"action":"reload","name":"nginx"})", 400, "Unknown action: reload"},
      {"details", R"({"action":"details","name":"php8.4-fpm"})", 0, "", vt::ServiceAction::Details,
       "php8.4-fpm.service"},
      {"details of a template instance", R"({"action":"details","name":"getty@tty1.service"})", 0, "",
       vt::ServiceAction::Details, "getty@tty1.service"},
      // journalctl gets the name as an option's value: an option-like or spaced name never reaches it.
      {"details of an option-like name", R"({"action":"details","name":"-H host"})", 400, kBadUnit},
      {"details of a name with a blank", R"({"action":"details","name":"ssh d"})", 400, kBadUnit},
      {"details of a name with a slash", R"({"action":"details","name":"../x"})", 400, kBadUnit},
      {"details of an overlong name", R"({"action":"details","name":")" + std::string(250, 'a') + R"("})", 400,
       kBadUnit},
  };
  for (const auto &c : cases) {
    auto request = vt::parseServiceRequest(c.body);
    if (c.status == 0) {
      // The streamed text is evaluated only when the assertion fails, which is the one case where
      // error() may be read.
      ASSERT_TRUE(request.has_value()) << c.name << ": " << request.error().message;
      EXPECT_EQ(request->kind, c.kind) << c.name;
      EXPECT_EQ(request->Unit, c.unit) << c.name;
      continue;
    }
    // Must stop the test on failure, since an accepted request has no error() for the next two
    // lines.
    ASSERT_FALSE(request.has_value()) << c.name;
    EXPECT_EQ(request.error().status, c.status) << c.name;
    EXPECT_EQ(request.error().message, c.message) << c.name;
  }
}

// Three texts come from one run: the message with the exit status, the tool's own words, and a log
// line that holds the output and adds those words only if they are not there yet.
TEST(ServiceActionTexts, TheMessageKeepsItsWordingAndTheToolsWordsGoBeside) {
  // Builds the result of a run that never happened. With the output alone it is a success, because
  // serviceActionTexts takes an empty `failure` as such; a failing run also gives the words and
  // the exit text.
  auto ran = [](std::string out, std::optional<std::string> failure = std::nullopt,
                std::optional<std::string> exitText = std::nullopt) {
    vt::ToolRun run;
    run.out = std::move(out);
    run.failure = std::move(failure);
    run.exitText = std::move(exitText);
    return run;
  };
  // Serves as both the output and the failure of one row. The output then already ends with these
  // words, so the log line must hold them once.
  const std::string notLoaded = "Failed to stop nosuch.service: Unit nosuch.service not loaded.";
  struct Case {
    std::string action, name;
    vt::ToolRun run;
    // In the restart row the failure differs from the end of the output, so it is appended after a
    // line feed. The output ends in one of its own, which is why a blank line is expected between
    // them. Where systemctl is missing, the failure equals the exit text already in the first
    // line, and nothing is added.
    std::string message, output, logLine;
  } cases[] = {
      // The action word as sent, with "d" after it.
      {"start", "nginx", ran(""), "Service nginx startd successfully", "", ">>> Service nginx startd successfully\n"},
      {"stop", "nginx", ran(""), "Service nginx stopd successfully", "", ">>> Service nginx stopd successfully\n"},
      {"enable", "cron", ran("Created symlink a → b.\n"), "Service cron enabled successfully", "",
       ">>> Service cron enabled successfully\nCreated symlink a → b.\n"},
      // A failure: the exit status in the message, systemctl's words in `output`.
      {"stop", "nosuch", ran(notLoaded + "\n", notLoaded, "exit status 5"), "Failed to stop nosuch: exit status 5",
       notLoaded, ">>> Failed to stop nosuch: exit status 5\n" + notLoaded + "\n"},
      // The unit's log lines stood in for systemctl's pointer: they follow the output.
      {"restart", "nginx",
       ran("Job for nginx.service failed.\nSee \"systemctl status nginx.service\" for details.\n",
           "Job for nginx.service failed.\nnginx: [emerg] unknown directive", "exit status 1"),
       "Failed to restart nginx: exit status 1", "Job for nginx.service failed.\nnginx: [emerg] unknown directive",
       ">>> Failed to restart nginx: exit status 1\nJob for nginx.service failed.\nSee \"systemctl status "
       "nginx.service\" for details.\n\nJob for nginx.service failed.\nnginx: [emerg] unknown directive"},
      // systemctl missing: the start failure is the error text; nothing to add.
      {"start", "x",
       ran("", "exec: \"systemctl\": executable file not found in $PATH",
           "exec: \"systemctl\": executable file not found in $PATH"),
       "Failed to start x: exec: \"systemctl\": executable file not found in $PATH",
       "exec: \"systemctl\": executable file not found in $PATH",
       ">>> Failed to start x: exec: \"systemctl\": executable file not found in $PATH\n"},
      // A name with a line break cannot forge a log line; the reply keeps it as sent.
      {"start", "a\nb", ran(""), "Service a\nb startd successfully", "", ">>> Service a\\nb startd successfully\n"},
  };
  for (const auto &c : cases) {
    // These rows have no name of their own, so the expected message labels a failure.
    auto texts = vt::serviceActionTexts(c.action, c.name, c.run);
    EXPECT_EQ(texts.message, c.message) << c.message;
    EXPECT_EQ(texts.output, c.output) << c.message;
    // Differs from the message in how it treats the name: control characters are escaped here, so
    // "a\nb" stays on one line of the log.
    EXPECT_EQ(texts.logLine, c.logLine) << c.message;
  }
}
