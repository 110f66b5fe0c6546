#include "processes/parse.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace {

std::string fixture(const std::string &name) {
  auto text = vt::readWholeFile(std::string(VT_TESTDATA) + "/processes/testdata/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

}  // namespace

TEST(ParseProcessList, KeepsTheFiftyBusiestOfARealTable) {
  auto list = vt::parseProcessList(fixture("ps_busy.txt"));  // 60 lines captured from ps
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].PID, 8876);
  EXPECT_EQ(list[0].User, "root");
  EXPECT_DOUBLE_EQ(list[0].CPU, 50.0);
  EXPECT_EQ(list[0].Command, "ps");
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].CPU, list[i].CPU);
}

TEST(ParseProcessList, ReadsEachLineOnItsOwnTerms) {
  struct Row {
    const char *name, *line;
    std::size_t count;
    int pid;
    const char *user;
    double cpu, mem;
    const char *command;
  } rows[] = {
      {"command with spaces", " 4242 vtadmin   3.5  1.2 Web   Content\n", 1, 4242, "vtadmin", 3.5, 1.2, "Web Content"},
      {"columns that are not numbers", "abc root x 0.4 kworker/0:1\n", 1, 0, "root", 0, 0.4, "kworker/0:1"},
      {"too few fields", "  12 root 0.0 0.0\n", 0, 0, "", 0, 0, ""},
      {"carriage returns and blank lines", "\n\n  7 www-data 0.0 0.1 nginx\r\n\n", 1, 7, "www-data", 0, 0.1, "nginx"},
      {"nothing at all", "", 0, 0, "", 0, 0, ""},
  };
  for (const auto &row : rows) {
    auto list = vt::parseProcessList(row.line);
    ASSERT_EQ(list.size(), row.count) << row.name;
    if (row.count == 0) continue;
    EXPECT_EQ(list[0].PID, row.pid) << row.name;
    EXPECT_EQ(list[0].User, row.user) << row.name;
    EXPECT_DOUBLE_EQ(list[0].CPU, row.cpu) << row.name;
    EXPECT_DOUBLE_EQ(list[0].MEM, row.mem) << row.name;
    EXPECT_EQ(list[0].Command, row.command) << row.name;
  }
}

TEST(ParseProcessList, SortsByCpuWhateverTheInputOrder) {
  auto list = vt::parseProcessList("1 a 0.5 0 x\n2 b 75.0 0 y\n3 c 12 0 z\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].PID, 2);
  EXPECT_EQ(list[1].PID, 3);
  EXPECT_EQ(list[2].PID, 1);
}
