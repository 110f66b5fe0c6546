/*
 * Runs real children such as sh, cat and ls and checks what runProcess and runPipeline report of
 * their output, endings and descriptors; LineSplitter is also tested alone, without a child. The
 * expected values are exact texts and sizes, so they depend on the usual command-line tools, on
 * /proc and on a writable /tmp.
 */
#include "core/system/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

vt::SpawnOptions sh(const std::string &script) {
  vt::SpawnOptions o;
  o.args = {"sh", "-c", script};
  return o;
}

}  // namespace

TEST(RunProcess, KeepsOrHandsOverOutput) {
  auto kept = vt::runProcess(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->out, "out\n");
  EXPECT_EQ(kept->err, "err\n");
  EXPECT_EQ(vt::exitError(*kept), "exit status 3");

  // Both streams share one pipe, so "two" keeps its place between the lines of standard output.
  auto merged = sh("echo one; echo two >&2; sleep 0.05; echo three");
  merged.mergeOutput = true;
  auto m = vt::runProcess(merged);
  EXPECT_EQ(m->out, "one\ntwo\nthree\n");
  EXPECT_EQ(vt::exitError(*m), std::nullopt);

  std::vector<std::string> lines;
  // Covers a stripped carriage return, an empty line that still counts, and a last line without a
  // line feed, which finish hands over.
  auto byLine = sh("printf 'a\\r\\nb\\n\\nlast'");
  byLine.onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); };
  vt::runProcess(byLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
}

TEST(RunProcess, FeedsStandardInputAndEnvironment) {
  vt::SpawnOptions cat;
  cat.args = {"cat"};
  cat.input = std::string(300000, 'x') + "\nend";  // more than a pipe holds
  auto r = vt::runProcess(cat);
  ASSERT_TRUE(r);
  // 300000 + 1 + 3 bytes. cat writes back while it is still being fed, so this completes only if
  // writing and reading take turns.
  EXPECT_EQ(r->out.size(), 300004u);

  auto env = sh("echo \"$GREETING\"");
  // Replaces the whole environment of the child; sh itself is still found through the test's own
  // PATH.
  env.env = std::vector<std::string>{"GREETING=hi there", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(vt::runProcess(env)->out, "hi there\n");
}

TEST(RunProcess, StartsANewSessionWhenAsked) {
  // /proc/self/stat of the child: pid (comm) state ppid pgrp session tty_nr ...
  auto fields = [](bool newSession) {
    vt::SpawnOptions stat;
    // cat is started without a shell because /proc/self is whichever process opens it. Its name
    // holds no space, so splitting at blanks keeps the fields in place.
    stat.args = {"cat", "/proc/self/stat"};
    stat.newSession = newSession;
    std::istringstream in(vt::runProcess(stat)->out);
    std::string pid, comm, state, ppid, pgrp, session;
    in >> pid >> comm >> state >> ppid >> pgrp >> session;
    return std::vector<std::string>{pid, pgrp, session};
  };
  auto own = fields(true);
  EXPECT_EQ(own[1], own[0]);  // its own group, so a time limit still ends it all
  EXPECT_EQ(own[2], own[0]);  // and its own session: no controlling terminal
  auto plain = fields(false);
  EXPECT_EQ(plain[1], plain[0]);
  // Without a new session the child stays in the one of the test process.
  EXPECT_EQ(plain[2], std::to_string(getsid(0)));
}

TEST(RunProcess, ReportsFailuresAsText) {
  vt::SpawnOptions absent;
  absent.args = {"no-such-program-xyz"};
  auto missing = vt::runProcess(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  // Running out of time still yields a result, not an error. The shell dies while waiting for the
  // second sleep, so "never" is not printed.
  auto limited = sh("sleep 30 & sleep 30; echo never");
  limited.timeLimit = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto killed = vt::runProcess(limited);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->timedOut);
  EXPECT_EQ(vt::exitError(*killed), "signal: killed");
  EXPECT_EQ(killed->out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the background sleep was killed with it
}

TEST(RunProcess, CutsEndlessLinesAndLeavesNoDescriptorBehind) {
  std::vector<std::size_t> sizes;
  auto longLine = sh("head -c 150000 /dev/zero | tr '\\0' 'y'; echo; echo short");
  longLine.maxLine = 64 * 1024;
  longLine.onStdoutLine = [&](std::string_view l) { sizes.push_back(l.size()); };
  vt::runProcess(longLine);
  // 150000 = 2 * 65536 + 18928, then the 5 letters of "short".
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928, 5}));

  // Left inheritable on purpose: only the closing of descriptors from 3 up in the child can keep
  // it out of the listing.
  int fd = open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  auto probe = sh("ls /proc/self/fd");
  auto r = vt::runProcess(probe);
  close(fd);
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(LineSplitter, JoinsPiecesIntoLines) {
  std::vector<std::string> lines;
  // "ab" and "c" join into "abc"; "def" loses its carriage return. The ten digits exceed the limit
  // of 8, so "01234567" leaves during feed and "89" waits for finish.
  vt::LineSplitter split(8, [&](std::string_view l) { lines.emplace_back(l); });
  split.feed("ab");
  split.feed("c\nde");
  split.feed("f\r\n");
  split.feed("0123456789");
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "01234567", "89"}));
}

TEST(RunProcess, HandsOverRawChunksInChunkMode) {
  // 3000 bytes in one write, then a line with a carriage return and an empty
  // line: every byte arrives as written, in reads of at most 1024 bytes.
  auto chunked = sh("head -c 3000 /dev/zero | tr '\\0' 'x'; printf '\\n50%%\\r100%%\\n\\n' >&2");
  chunked.chunkSize = 1024;
  std::string out, err;
  std::size_t largest = 0;
  chunked.onStdoutLine = [&](std::string_view c) {
    out += c;
    largest = std::max(largest, c.size());
  };
  chunked.onStderrLine = [&](std::string_view c) {
    err += c;
    largest = std::max(largest, c.size());
  };
  auto r = vt::runProcess(chunked);
  ASSERT_TRUE(r);
  EXPECT_EQ(out, std::string(3000, 'x'));
  EXPECT_EQ(err, "\n50%\r100%\n\n");
  EXPECT_LE(largest, 1024u);
  // A stream with a callback is not kept as well.
  EXPECT_TRUE(r->out.empty() && r->err.empty());
}

TEST(RunPipeline, ConnectsTwoChildrenAndWritesIntoAGivenFile) {
  // A writable array, since mkstemp puts the chosen name in place of the X's.
  char path[] = "/tmp/vt-pipeline-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto first = sh("printf 'one\\ntwo\\n'; echo first-err >&2");
  auto second = sh("tr a-z A-Z; echo second-err >&2");
  second.stdoutFd = fd;  // handed over
  auto r = vt::runPipeline(first, second);
  // F_GETFD fails on a descriptor that is no longer open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // runProcess closed it
  ASSERT_TRUE(r.first && r.second);
  EXPECT_EQ(r.first->out, "");  // went down the pipe
  EXPECT_EQ(r.first->err, "first-err\n");
  EXPECT_EQ(r.second->err, "second-err\n");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "ONE\nTWO\n");
  unlink(path);

  // A reader that cannot start closes its end: the writer is not left waiting.
  vt::SpawnOptions endless;
  // yes writes without end, so only the broken pipe can stop it; were the read end still open
  // somewhere, this test would hang.
  endless.args = {"yes"};
  auto missing = sh("");
  missing.args = {"vt-no-such-program"};
  auto broken = vt::runPipeline(endless, missing);
  ASSERT_FALSE(broken.second);
  ASSERT_TRUE(broken.first);
  EXPECT_EQ(vt::exitError(*broken.first), "signal: broken pipe");
}
