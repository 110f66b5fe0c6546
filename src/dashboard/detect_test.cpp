/*
 * Tests the detection rules without depending on what the machine has installed. The dpkg parser
 * reads captured or written status texts, and the probe's quoting is checked by running a real
 * bash. For detectInstalled, FakeMachine stands in for the system: its probes answer from sets and
 * record each question in `asked`. The table can thus check the order of the questions and where
 * they stop, as well as the result.
 */
#include "dashboard/detect.h"

#include <set>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "core/system/command.h"
#include "core/system/packages.h"
#include "core/system/process.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("dashboard", name); }

}  // namespace

TEST(ToolCommandName, MapsTheToolsAndLeavesOtherNames) {
  EXPECT_EQ(vt::toolCommandName("wp-cli"), "wp");
  // Names outside the table, the empty one included, come back unchanged, as do tools whose
  // command equals their name.
  for (const char *same : {"composer", "gemini", "claude", "pm2", "pnpm", "deno", "nginx", "go", "/usr/bin/x", ""})
    EXPECT_EQ(vt::toolCommandName(same), same);
}

TEST(IsDebianPackageName, AcceptsOnlyWhatDpkgCallsAPackageName) {
  for (const char *ok : {"curl", "php8.4", "g++", "libc6", "0ad", "postgresql-16-postgis-3", "a"})
    EXPECT_TRUE(vt::isDebianPackageName(ok)) << ok;
  for (const char *bad :
       {"", "-rf", "--admindir=/tmp", "+x", ".x", "Curl", "libc6:amd64", "a b", "a/b", "/usr/bin/x", "wp_cli", "naïve"})
    EXPECT_FALSE(vt::isDebianPackageName(bad)) << bad;
  // The explicit length of 6 keeps the NUL and the "x" behind it; built from the bare literal, the
  // string would end at "curl" and be accepted.
  EXPECT_FALSE(vt::isDebianPackageName(std::string("curl\0x", 6)));
}

TEST(DpkgStatusInstalled, ReadsTheStatusFieldOfEveryStanza) {
  struct Row {
    const char *file;
    bool installed;
  } rows[] = {
      {"dpkg_installed.txt", true},         // captured from `dpkg -s bash`
      {"dpkg_held.txt", true},              // held back from upgrades, still installed
      {"dpkg_config_files.txt", false},     // removed; dpkg still exits 0 for its conffiles
      {"dpkg_half_configured.txt", false},  // unpacked, its configuration failed
      {"dpkg_multiarch.txt", true},         // one architecture removed, the other installed
  };
  // The multi-architecture row needs the parser to go on past a stanza whose state is not
  // "installed"; stopping at the first Status line would fail it.
  for (const auto &row : rows) EXPECT_EQ(vt::dpkgStatusInstalled(fixture(row.file)), row.installed) << row.file;

  EXPECT_FALSE(vt::dpkgStatusInstalled(""));
  // Only a field at the start of a line counts, not a description quoting one.
  EXPECT_FALSE(
      vt::dpkgStatusInstalled("Package: x\nStatus: deinstall ok config-files\n"
                              "Description: demo\n Status: install ok installed\n"));
  // Lines are split at "\n" alone, so the "\r" stays on the value and has to be trimmed before the
  // comparison.
  EXPECT_TRUE(vt::dpkgStatusInstalled("Package: x\r\nStatus: install ok installed\r\n"));
}

TEST(UserCommandProbe, QuotesTheCommandAsOneShellWord) {
  EXPECT_EQ(vt::userCommandProbe("ann", "wp"),
            (std::vector<std::string>{"sudo", "-u", "ann", "--", "bash", "-c", "command -v -- 'wp'"}));
  // What bash makes of the quoted word is the value itself, whatever it holds.
  for (std::string value : {"it's", "$(touch /tmp/x); `id`", "a b\tc\nd", "-v", "'", "\\'\""}) {
    // printf %s adds no newline and does not interpret its argument, so the output equals the
    // value byte for byte when the quoting holds.
    vt::SpawnOptions sh;
    sh.args = {"bash", "-c", "printf %s " + vt::shellQuote(value)};
    auto result = vt::runProcess(sh);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, value);
  }
}

namespace {

// A machine described by its answers; every question asked is written down.
struct FakeMachine {
  // Each member has a default, so a table row names just the answers that matter to it and the
  // rest say no.
  std::set<std::string> packages{}, files{}, serverPath{}, userPath{};
  std::vector<std::string> nvmVersions{};
  std::vector<std::string> asked{};

  // The lambdas hold a pointer to this object, so it must stay in place and alive while the probes
  // are in use.
  vt::DetectionProbes probes() {
    vt::DetectionProbes p;
    // The comma operator records the question first, then returns the answer, so questions
    // answered with no are recorded too.
    p.dpkgInstalled = [this](const std::string &n) { return note("dpkg " + n), packages.contains(n); };
    p.exists = [this](const std::string &f) { return note("exists " + f), files.contains(f); };
    p.onServerPath = [this](const std::string &c) { return note("path " + c), serverPath.contains(c); };
    p.onUserPath = [this](const std::string &c) { return note("user " + c), userPath.contains(c); };
    // Gives the same versions for any folder; the recorded "list" question is what checks the
    // path.
    p.entries = [this](const std::string &d) { return note("list " + d), nvmVersions; };
    return p;
  }
  void note(std::string question) { asked.push_back(std::move(question)); }
};

}  // namespace

TEST(DetectInstalled, AsksInOrderAndStopsAtTheFirstYes) {
  const std::string H = "/home/ann";
  // `asked` is the full expected list, so an extra, missing or reordered question fails the row
  // even when the result is right. For pm2, .deno/bin is asked, .local/share/pnpm says yes, and
  // .local/bin must not appear. The rows for "Tool" and "-v" contain no dpkg question because
  // those names are not valid package names.
  struct Row {
    const char *what, *name;
    FakeMachine machine;
    bool installed;
    std::vector<std::string> asked;
  } rows[] = {
      {"a package dpkg knows", "nginx", {.packages = {"nginx"}}, true, {"dpkg nginx"}},
      {"a tool found by its command name in the user's shell",
       "wp-cli",
       {.userPath = {"wp"}},
       true,
       {"dpkg wp-cli", "path wp", "user wp"}},
      {"a command on the server's PATH", "git", {.serverPath = {"git"}}, true, {"dpkg git", "path git"}},
      {"a pnpm tool under the user's home only",
       "pm2",
       {.files = {H + "/.local/share/pnpm/pm2"}},
       true,
       {"dpkg pm2", "path pm2", "user pm2", "exists " + H + "/.deno/bin/pm2",
        "exists " + H + "/.local/share/pnpm/pm2"}},
      {"a tool of one nvm node version",
       "claude",
       {.files = {H + "/.nvm/versions/node/v20.11.0/bin/claude"}, .nvmVersions = {"v18.19.0", "v20.11.0"}},
       true,
       {"dpkg claude", "path claude", "user claude", "exists " + H + "/.deno/bin/claude",
        "exists " + H + "/.local/share/pnpm/claude", "exists " + H + "/.local/bin/claude",
        "list " + H + "/.nvm/versions/node", "exists " + H + "/.nvm/versions/node/v18.19.0/bin/claude",
        "exists " + H + "/.nvm/versions/node/v20.11.0/bin/claude"}},
      {"nothing anywhere",
       "deno",
       {},
       false,
       {"dpkg deno", "path deno", "user deno", "exists " + H + "/.deno/bin/deno",
        "exists " + H + "/.local/share/pnpm/deno", "exists " + H + "/.local/bin/deno",
        "list " + H + "/.nvm/versions/node"}},
      {"a path is a file and nothing more",
       "/opt/tool/bin/tool",
       {.serverPath = {"/opt/tool/bin/tool"}},
       false,
       {"exists /opt/tool/bin/tool"}},
      {"an existing path",
       "/opt/tool/bin/tool",
       {.files = {"/opt/tool/bin/tool"}},
       true,
       {"exists /opt/tool/bin/tool"}},
      {"not a package name: never an option to dpkg", "--admindir=/tmp", {}, false, {}},
      {"an option-like command still asks the shells", "-v", {.userPath = {"-v"}}, true, {"path -v", "user -v"}},
      {"a relative path is looked up nowhere", "bin/tool", {.files = {"bin/tool"}}, false, {}},
      {"an upper-case tool name skips dpkg", "Tool", {.serverPath = {"Tool"}}, true, {"path Tool"}},
  };
  // Taken by non-const reference because the probes write into the row's own machine, whose list
  // starts empty.
  for (auto &row : rows) {
    EXPECT_EQ(vt::detectInstalled(row.name, H, row.machine.probes()), row.installed) << row.what;
    EXPECT_EQ(row.machine.asked, row.asked) << row.what;
  }
}

TEST(DetectInstalled, ANulByteOrNoHomeAsksLess) {
  // "/.local/bin/x" is the path an empty home would produce, so the second case would wrongly
  // succeed if the home folders were still searched.
  FakeMachine machine{.packages = {"curl"}, .files = {"/.local/bin/x"}};
  // The length of 5 keeps the NUL in the name. Failing the package-name test alone would not be
  // enough, since the PATH and shell probes would still be asked; the empty list shows that they
  // are not.
  EXPECT_FALSE(vt::detectInstalled(std::string("curl\0", 5), "/home/ann", machine.probes()));
  EXPECT_TRUE(machine.asked.empty());

  EXPECT_FALSE(vt::detectInstalled("x", "", machine.probes()));
  // The first call recorded nothing, so these three questions all come from the second, which
  // stops before any "exists" or "list".
  EXPECT_EQ(machine.asked, (std::vector<std::string>{"dpkg x", "path x", "user x"}));
}
