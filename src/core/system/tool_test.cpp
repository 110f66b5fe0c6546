#include "core/system/tool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/unit_events.h"

namespace {

vt::ToolRun sh(const std::string &script, bool merge = false) {
  vt::SpawnOptions o;
  o.args = {"sh", "-c", script};
  o.mergeOutput = merge;
  return vt::runTool(std::move(o));
}

}  // namespace

TEST(LastLines, KeepsTheNewestLinesWithoutBlankEnds) {
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "line " + std::to_string(i) + "\n";
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(vt::lastLines(many), want);
  EXPECT_EQ(vt::lastLines("\n\n  first\r\nsecond\n\n\n"), "first\nsecond");
  EXPECT_EQ(vt::lastLines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(vt::lastLines(" \n\t\n"), "");
}

TEST(RunTool, AFailureIsTheToolsOwnWords) {
  // Standard error first, whatever standard output said.
  auto said = sh("echo progress; echo 'nginx: [emerg] unknown directive \"bogus_directive\"' >&2; exit 1");
  ASSERT_TRUE(said.failure);
  EXPECT_EQ(*said.failure, "nginx: [emerg] unknown directive \"bogus_directive\"");
  EXPECT_EQ(said.exitText, "exit status 1");
  EXPECT_EQ(said.out, "progress\n");

  // Merged output (or a tool that complains on standard output) is used when
  // standard error is empty; only the last 20 lines.
  auto merged = sh("for i in $(seq 1 30); do echo \"complaint $i\" >&2; done; exit 3", true);
  ASSERT_TRUE(merged.failure);
  EXPECT_TRUE(merged.failure->starts_with("complaint 11\n"));
  EXPECT_TRUE(merged.failure->ends_with("\ncomplaint 30"));

  // A tool that says nothing: its exit status. One that cannot start: why.
  EXPECT_EQ(sh("exit 4").failure, "exit status 4");
  EXPECT_EQ(sh("exit 4").exitText, "exit status 4");
  EXPECT_EQ(vt::runTool({"vt-no-such-program"}).failure,
            "exec: \"vt-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(vt::runTool({"vt-no-such-program"}).exitText,
            "exec: \"vt-no-such-program\": executable file not found in $PATH");

  // Success: no failure, output kept, input fed.
  auto fine = vt::runTool({"cat"}, std::string("fed\n"));
  EXPECT_FALSE(fine.failure);
  EXPECT_FALSE(fine.exitText);
  EXPECT_EQ(fine.out, "fed\n");
}

TEST(RunTool, AKillAtTheTimeLimitIsSaid) {
  using namespace std::chrono_literals;
  auto run = vt::runTool({"sh", "-c", "echo started >&2; sleep 30"}, std::nullopt, 200ms);
  ASSERT_TRUE(run.failure);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(*run.failure, "started\nsignal: killed");
  EXPECT_EQ(run.exitText, "signal: killed");
}

TEST(UnitEvents, ListenersHearEveryChangeWithTheNameGiven) {
  static std::vector<std::string> heard;  // listeners stay for the life of the program
  vt::onUnitChanged([&](std::string_view unit) { heard.emplace_back(unit); });
  vt::unitChanged("nginx.service");
  vt::unitChanged("cron");
  EXPECT_EQ(heard, (std::vector<std::string>{"nginx.service", "cron"}));
  EXPECT_EQ(vt::serviceName("nginx.service"), "nginx");
  EXPECT_EQ(vt::serviceName("nginx"), "nginx");
  EXPECT_EQ(vt::serviceName("nginx.socket"), "nginx.socket");
}
