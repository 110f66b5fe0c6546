/*
 * Checks the command runners through the log lines they send, read back in order from a
 * LogCapture. The first two tests run anywhere with a shell: one covers output order and error
 * texts, the other compares the sudo argument list without running it. The sandbox tests really
 * switch accounts, so they change the global appConfig and put it back afterwards.
 */
#include "core/system/command.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "core/system/logstream.h"

TEST(RunCmd, SendsEveryOutputLineBeforeItReturns) {
  vt::testing::LogCapture log;
  auto ok = vt::runCmd("sh", {"-c", "echo one; echo two; echo three"});
  EXPECT_TRUE(ok);
  // A marker sent after the return: reading it fourth shows that all three output lines were
  // already in the log by then.
  vt::sendLog("after");
  EXPECT_EQ(log.next(), "[STDOUT] one");
  EXPECT_EQ(log.next(), "[STDOUT] two");
  EXPECT_EQ(log.next(), "[STDOUT] three");
  EXPECT_EQ(log.next(), "after");

  // Output sent before a failing exit is still logged, and the status becomes the error text.
  auto failed = vt::runCmd("sh", {"-c", "echo oops >&2; exit 4"});
  EXPECT_EQ(failed.error(), "exit status 4");
  EXPECT_EQ(log.next(), "[STDERR] oops");

  auto missing = vt::runCmd("no-such-program-xyz", {});
  EXPECT_EQ(missing.error(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  vt::sendLog("next");
  EXPECT_EQ(log.next(), "next");  // nothing was sent for the program that never started
}

TEST(UserShell, BuildsTheSudoLoginShellCommand) {
  // The result must keep $PNPM_HOME and $PATH unexpanded, and the whole command line must be a
  // single argument after -c.
  auto argv = vt::userShellCommand({"ann", "/home/ann"}, "pnpm -v");
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "sudo", "-u", "ann", "bash", "-l", "-c",
                      "export PNPM_HOME=\"/home/ann/.local/share/pnpm\"; export "
                      "PATH=\"/home/ann/.local/share/pnpm:/home/ann/.deno/bin:/usr/local/go/bin:$PNPM_HOME:$PATH\"; "
                      "pnpm -v"}));
}

// Needs root, sudo and the sandbox's test accounts.
class RunAsUserInSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VT_SANDBOX") || geteuid() != 0) GTEST_SKIP() << "runs inside tests/sandbox/run";
    // Saved before the fields below are overwritten, so that TearDown can restore the settings the
    // test started with.
    saved_ = vt::appConfig;
    vt::appConfig.RealUser = "vtadmin";
    vt::appConfig.RealHome = "/home/vtadmin";
  }
  void TearDown() override {
    if (std::getenv("VT_SANDBOX")) vt::appConfig = saved_;
  }
  vt::Config saved_;
};

TEST_F(RunAsUserInSandbox, ChoosesTheAccountFromTheConfigurationAndSession) {
  vt::testing::LogCapture log;
  // The three cases: an unknown session user falls back with a warning, a known one is used, and a
  // RunAsUser other than "$SESSION" ignores the session user altogether.
  struct Row {
    const char *runAsUser, *sessionUser;
    std::vector<std::string> lines;
  } rows[] = {
      {"$SESSION",
       "nobody-here",
       {"[WARNING] Failed to look up user nobody-here, falling back to default user",
        "[USER-SHELL] id -un; echo oops >&2 (as vtadmin)", "  > vtadmin", "  ! oops"}},
      {"$SESSION", "root", {"[USER-SHELL] id -un; echo oops >&2 (as root)", "  > root", "  ! oops"}},
      {"vtlocked", "root", {"[USER-SHELL] id -un; echo oops >&2 (as vtadmin)", "  > vtadmin", "  ! oops"}},
  };
  for (const auto &row : rows) {
    vt::appConfig.RunAsUser = row.runAsUser;
    EXPECT_TRUE(vt::runAsUser("id -un; echo oops >&2", row.sessionUser));
    for (const auto &want : row.lines) EXPECT_EQ(log.next(), want) << row.runAsUser << " " << row.sessionUser;
  }
  // Control characters in the user name and the command line are escaped; the
  // program's own output is passed as it is.
  vt::appConfig.RunAsUser = "$SESSION";
  // The command holds a real tab and a real newline before true. The log shows them as \t and \n,
  // while the shell gets them raw, so the output line has a real tab. Unescaped, the newline in
  // the user name would put "[STDOUT] forged" on a line of its own.
  EXPECT_TRUE(vt::runAsUser("printf 'x\ty\\n'\ntrue", "ghost\n[STDOUT] forged"));
  EXPECT_EQ(log.next(), "[WARNING] Failed to look up user ghost\\n[STDOUT] forged, falling back to default user");
  EXPECT_EQ(log.next(), "[USER-SHELL] printf 'x\\ty\\n'\\ntrue (as vtadmin)");
  EXPECT_EQ(log.next(), "  > x\ty");

  EXPECT_EQ(vt::getHomeForSession("root"), "/root");
  EXPECT_EQ(vt::getHomeForSession("nobody-here"), "/home/vtadmin");
  // With RunAsUser empty, even an existing session user is ignored.
  vt::appConfig.RunAsUser = "";
  EXPECT_EQ(vt::getHomeForSession("root"), "/home/vtadmin");
}
