/*
 * These tests run real jobs through a JobTable on a temporary folder, and check the Transcript,
 * the row parser and the file reader that the jobs rest on. A job's work runs on its own thread,
 * so a test calls wait() before it looks at the end state, and uses a promise where it has to hold
 * the work or know that it has begun. What should survive a restart is checked by opening another
 * table on the same folder, or by writing the files by hand before the first one opens.
 */
#include "core/system/jobs.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/panel/test_support.h"
#include "core/system/logstream.h"
#include "core/system/process.h"

namespace {

using vt::Job;
using vt::JobEnd;
using vt::JobState;
using vt::JobTable;
using vt::Transcript;

// Runs the script in a child `sh` through runProcess. Called inside a job's work, this makes the
// child the job's own, so a cancel reaches it.
std::expected<vt::ProcessResult, std::string> shell(const char *script) {
  vt::SpawnOptions options;
  options.args = {"sh", "-c", script};
  return vt::runProcess(options);
}

TEST(Transcript, KeepsEverythingUpToItsBoundThenTheFirstAndLastHalvesAndAMarker) {
  Transcript small(1000);
  for (int i = 0; i < 5; ++i) small.add("line " + std::to_string(i), i);
  auto all = small.from(0);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].seq, 4u);
  EXPECT_EQ(small.from(3).front().text, "line 3");

  // 100-byte lines in 700 bytes: 3 in each half.
  Transcript cut(700);
  for (int i = 0; i < 20; ++i) cut.add(std::string(99, 'a' + i % 26) + "\n", i);
  auto kept = cut.from(0);
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept[2].seq, 2u);
  EXPECT_EQ(kept[3].text, "... 14 lines left out ...");
  EXPECT_EQ(kept[3].seq, 16u);  // the last one left out: a reader resumes after it
  EXPECT_EQ(kept[4].seq, 17u);
  EXPECT_EQ(kept[6].seq, 19u);
  // A reader inside the gap gets the marker, then the tail; one past it, the tail alone.
  EXPECT_EQ(cut.from(10).front().text, "... 14 lines left out ...");
  EXPECT_EQ(cut.from(17).size(), 3u);
  EXPECT_EQ(cut.from(0, 2).size(), 2u);
  EXPECT_EQ(cut.next(), 20u);
}

// GoogleTest builds a new fixture for each test, so no test sees another's jobs. `temp` has to
// stay declared before `dir`, which is initialised from it.
class Jobs : public ::testing::Test {
 protected:
  vt::testing::TempDir temp{"jobs"};
  std::string dir = temp.path();
};

TEST_F(Jobs, ARunKeepsItsLinesAndRecordOnDiskAndARestartListsIt) {
  std::uint64_t id;
  {
    // The inner scope ends this table before the next one opens the folder, so what `again` lists
    // can only come from disk.
    JobTable table(dir);
    auto job = table.start({.kind = "script", .title = "hello", .user = "root"}, [](Job &) {
      vt::sendLog("\x1b[31mred\x1b[0m");
      auto run = shell("exit 3");
      // A child that could not be run counts as -1, so the job fails in that case too. Here
      // exit(3) gives ok = false with code 3, hence Failed below.
      return JobEnd::exit(run ? run->exitCode : -1);
    });
    ASSERT_TRUE(job.has_value());
    (*job)->wait();
    id = (*job)->id();
    auto r = (*job)->record();
    EXPECT_EQ(r.state, JobState::Failed);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.ended.empty());
    auto lines = (*job)->lines(0);
    // The script prints nothing, so the one line is the one sent with sendLog, which reached the
    // transcript through the job thread's log tap.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "\x1b[31mred\x1b[0m");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + std::to_string(id) + ".log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  JobTable again(dir);
  auto listed = again.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(again.find(id)->lines(0).at(0).text, "\x1b[31mred\x1b[0m");
  // Ids are never reused.
  auto next =
      again.start({.kind = "script", .title = "two", .user = "root"}, [](Job &) { return JobEnd::succeeded(); });
  ASSERT_TRUE(next.has_value());
  (*next)->wait();
  EXPECT_EQ((*next)->id(), id + 1);
}

TEST(JobLine, ReadsThePanelsOwnRowsAndAnyOtherJson) {
  struct Case {
    std::string row;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"seq":3,"t":0.25,"text":"plain line"})", "plain line"},
      {R"({"seq":4,"t":1,"text":"tab\there \"quoted\" \u001b[31mred"})", "tab\there \"quoted\" \x1b[31mred"},
      {R"({"t":2,"text":"keys in another order","seq":5})", "keys in another order"},
      {R"({"seq":6,"t":0.1,"te)", std::nullopt},  // cut short by a crash
      {R"({"t":0.1,"text":"no sequence number"})", std::nullopt},
  };
  for (const auto &c : cases) {
    auto line = vt::parseJobLine(c.row);
    // A row without `text` must be refused. The test stops at a mismatch, so `c.text` is only
    // dereferenced below when it holds a value.
    ASSERT_EQ(line.has_value(), c.text.has_value()) << c.row;
    if (line) {
      EXPECT_EQ(line->text, *c.text) << c.row;
    }
  }
}

TEST_F(Jobs, AFollowerFarBehindGetsEveryLineFromTheFileEvenAfterTheEndCutsIt) {
  JobTable table(dir);
  std::promise<void> go;
  // Shared, because std::function needs a copyable callable and a lambda holding a plain
  // std::future can only be moved.
  auto gate = go.get_future().share();
  // 3 MiB of lines: past the transcript's bound, so memory and the file at
  // the end keep only the first and last 512 KiB.
  constexpr int kLines = 30000;
  auto job = table.start({.kind = "script", .title = "flood", .user = "root"}, [gate](Job &self) {
    gate.wait();
    // say() writes straight to the transcript and the file. sendLog would also push every line
    // into the bounded live log queue, which makes the sender wait while it is full.
    for (int i = 0; i < kLines; ++i) self.say("line " + std::to_string(i) + std::string(90, '.'));
    return JobEnd::succeeded();
  });
  ASSERT_TRUE(job.has_value());
  vt::JobFileReader early((*job)->logPath(), 0);  // opened before the end
  go.set_value();
  (*job)->wait();
  std::uint64_t expect = 0;
  bool inOrder = true;
  while (early.read(64 << 10, [&](std::uint64_t seq, double, std::string_view text) {
    inOrder = inOrder && seq == expect && text.starts_with("line " + std::to_string(expect) + ".");
    ++expect;
  })) {}
  EXPECT_TRUE(inOrder);
  // The count is needed as well: `inOrder` would stay true if no line had been read.
  EXPECT_EQ(expect, static_cast<std::uint64_t>(kLines));
  // One that opens the file after the end reads what was kept: the halves and the marker.
  auto kept = (*job)->lines(0);
  ASSERT_LT(kept.size(), static_cast<std::size_t>(kLines));
  EXPECT_TRUE(kept.back().text.starts_with("line " + std::to_string(kLines - 1) + "."));
  EXPECT_TRUE(
      std::any_of(kept.begin(), kept.end(), [](const auto &l) { return l.text.ends_with(" lines left out ..."); }));
}

TEST_F(Jobs, AJobRunningWhenThePanelStoppedIsInterrupted) {
  std::filesystem::create_directories(dir);
  {
    char started[32];
    std::time_t now = std::time(nullptr);
    // The start time has to be recent, since a record older than kMaxAge would be dropped instead
    // of listed as interrupted.
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::ofstream(dir + "/7.json") << R"({"id":7,"kind":"upgrade","title":"","user":"root","started":")" << started
                                   << R"(","ended":null,"state":"running","exit_code":null})";
    // One kept past its 90 days goes.
    std::ofstream(dir + "/6.json")
        << R"({"id":6,"kind":"script","title":"","user":"root","started":"2020-01-01T00:00:00Z","ended":"2020-01-01T00:00:01Z","state":"succeeded","exit_code":0})";
    // The second row stops in the middle of a key and has no newline, as after a crash during a
    // write. Each temporary stream closes at the end of its statement, so the files are complete
    // before the table reads them.
    std::ofstream(dir + "/7.log") << R"({"seq":0,"t":0.1,"text":"Reading package lists..."})"
                                  << "\n"
                                  << R"({"seq":1,"t":0.2,"te)";
  }
  JobTable table(dir);
  EXPECT_EQ(table.find(6), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir + "/6.json"));
  ASSERT_NE(table.find(7), nullptr);
  auto r = table.find(7)->record();
  EXPECT_EQ(r.state, JobState::Interrupted);
  EXPECT_EQ(table.find(7)->lines(0).size(), 1u);  // the line a crash cut short is left out
}

TEST_F(Jobs, AptJobsRunOneAtATimeAndACancelEndsTheChildsGroup) {
  JobTable table(dir);
  std::promise<void> running;
  auto held =
      table.start({.kind = "upgrade", .title = "", .user = "root", .cancellable = true, .apt = true}, [&](Job &) {
        // Signals that the work has begun, not that the child has: the cancel below may come
        // before or after the child starts.
        running.set_value();
        // A child that starts a grandchild of its own; both go with the cancel.
        auto run = shell("sleep 300 & wait");
        return JobEnd::exit(run ? run->exitCode : -1);
      });
  ASSERT_TRUE(held.has_value());
  running.get_future().wait();
  // Both jobs set `apt`, so this one is refused while the first still runs. Its user differs,
  // which shows that the message names the holder and not the one who asked.
  auto second = table.start({.kind = "apt-update", .title = "", .user = "admin", .apt = true},
                            [](Job &) { return JobEnd::succeeded(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().running->id(), (*held)->id());
  EXPECT_TRUE(second.error().message.starts_with("An upgrade is already running (job " + std::to_string((*held)->id()) +
                                                 ", started by root at "));
  // Scripts are not apt: they run beside it.
  auto script =
      table.start({.kind = "script", .title = "s", .user = "root"}, [](Job &) { return JobEnd::succeeded(); });
  ASSERT_TRUE(script.has_value());

  // The child may not have started when the cancel comes: it is stopped as it starts.
  EXPECT_TRUE((*held)->cancel());
  (*held)->wait();
  EXPECT_EQ((*held)->record().state, JobState::Cancelled);
  (*script)->wait();  // its record is written before the folder goes
}

TEST_F(Jobs, AJobThatMayNotBeCutShortRefusesACancel) {
  JobTable table(dir);
  std::promise<void> go;
  auto future = go.get_future().share();
  auto job =
      table.start({.kind = "upgrade", .title = "", .user = "root", .cancellable = false, .apt = true}, [future](Job &) {
        future.wait();
        return JobEnd::succeeded();
      });
  ASSERT_TRUE(job.has_value());
  // The work is still held at the gate, so the refusal comes from `cancellable` and not from a job
  // that has already ended. The job then succeeds as if nobody had asked.
  EXPECT_FALSE((*job)->cancel());
  go.set_value();
  (*job)->wait();
  EXPECT_EQ((*job)->record().state, JobState::Succeeded);
}

}  // namespace
