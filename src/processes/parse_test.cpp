/*
 * Checks the three functions the process tool builds on: ps output into records, a kill request
 * body into a pid, and /proc command line bytes into one line of text. No process is listed or
 * killed here; the input is a captured ps table or text written in the test. Cases that carry a
 * name print it when they fail, so a loop over many rows still tells which one broke.
 */
#include "processes/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("processes", name); }

// Args is not compared: getProcesses sets it from /proc after the parsing tested here.
struct Want {
  int pid;
  const char *user;
  double cpu, mem;
  const char *command;
};

// EXPECT rather than ASSERT lets one bad record show every wrong field. The wanted user and
// command must not be null, since they are compared with a std::string.
void expectProcess(const vt::ProcessInfo &p, const Want &w, std::string_view name = {}) {
  EXPECT_EQ(p.PID, w.pid) << name;
  EXPECT_EQ(p.User, w.user) << name << " " << w.pid;
  EXPECT_DOUBLE_EQ(p.CPU, w.cpu) << name << " " << w.pid;
  EXPECT_DOUBLE_EQ(p.MEM, w.mem) << name << " " << w.pid;
  EXPECT_EQ(p.Command, w.command) << name << " " << w.pid;
}

}  // namespace

TEST(ParseProcessList, KeepsTheFiftyBusiestOfARealTable) {
  auto list = vt::parseProcessList(fixture("ps_busy.txt"));  // 60 lines captured from ps
  // ASSERT ends the test on a wrong size, because the loops below index the list. Of 60 lines,
  // kTopProcesses (50) remain.
  ASSERT_EQ(list.size(), 50u);
  Want busiest[] = {
      {8876, "root", 50.0, 0.0, "ps"},
      {1, "root", 0.6, 0.0, "process_api"},
      {350, "root", 0.2, 0.0, "kdamond.0"},
  };
  for (std::size_t i = 0; i < std::size(busiest); ++i) expectProcess(list[i], busiest[i]);
  // Equal neighbours pass; only a rise in CPU from one entry to the next fails.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].CPU, list[i].CPU);
}

TEST(ParseProcessList, ReadsEachLineOnItsOwnTerms) {
  struct Row {
    const char *name, *line;
    std::size_t count;
    Want want;
  } rows[] = {
      {"command with spaces",
       " 4242 vtadmin   3.5  1.2 Web   Content\n",
       1,
       {4242, "vtadmin", 3.5, 1.2, "Web Content"}},
      {"columns that are not numbers", "abc root x 0.4 kworker/0:1\n", 1, {0, "root", 0, 0.4, "kworker/0:1"}},
      {"too few fields", "  12 root 0.0 0.0\n", 0, {}},
      {"carriage returns and blank lines", "\n\n  7 www-data 0.0 0.1 nginx\r\n\n", 1, {7, "www-data", 0, 0.1, "nginx"}},
      {"nothing at all", "", 0, {}},
  };
  // The fifth field takes the rest of the line with its runs of spaces reduced to one, so "Web
  // Content" gives "Web Content". "abc" and "x" read as 0 and the record stays, while a line of
  // four fields gives no record.
  for (const auto &row : rows) {
    auto list = vt::parseProcessList(row.line);
    ASSERT_EQ(list.size(), row.count) << row.name;
    // Rows that expect no record hold an empty Want with null pointers, and list[0] would not
    // exist either.
    if (row.count == 1) expectProcess(list[0], row.want, row.name);
  }
}

TEST(ParseProcessList, SortsByCpuWhateverTheInputOrder) {
  // The parser sorts by itself instead of relying on the --sort given to ps: 0.5, 75, 12 comes
  // back as 75, 12, 0.5.
  auto list = vt::parseProcessList("1 a 0.5 0 x\n2 b 75.0 0 y\n3 c 12 0 z\n");
  Want want[] = {{2, "b", 75.0, 0, "y"}, {3, "c", 12, 0, "z"}, {1, "a", 0.5, 0, "x"}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectProcess(list[i], want[i]);
}

TEST(ParseKillRequest, TakesWhatDecodesAndIgnoresTheRest) {
  struct Case {
    const char *name;
    std::string body;
    std::optional<long long> pid;
  };
  // A later value of the right type replaces an earlier one, and one of the wrong type changes
  // nothing: "7" then 42 gives 42, and so does 42 then "7". Broken text after both members does no
  // harm, but an error before the pid leaves none to return.
  const Case cases[] = {
      {"plain", R"({"action":"kill","pid":42})", 42},
      {"keys in any case, unknown keys ignored", R"({"ACTION":"kill","Pid":42,"extra":[1,{"pid":7}]})", 42},
      {"trailing data after the object", R"({"action":"kill","pid":42} and more)", 42},
      {"a second object does not count", R"({"action":"kill","pid":42}{"pid":7})", 42},
      {"cut short after both members", R"({"action":"kill","pid":42)", 42},
      {"syntax error after both members", R"({"action":"kill","pid":42,})", 42},
      {"wrong-typed member skipped, the later one taken", R"({"pid":"7","action":"kill","PID":42})", 42},
      {"wrong-typed member leaves the earlier value", R"({"pid":42,"action":"kill","pid":"7"})", 42},
      {"null leaves the earlier value", R"({"pid":42,"pid":null,"action":"kill"})", 42},
      {"pid as a string", R"({"action":"kill","pid":"42"})", std::nullopt},
      {"fractional pid", R"({"action":"kill","pid":42.5})", std::nullopt},
      {"pid written with an exponent", R"({"action":"kill","pid":4e1})", std::nullopt},
      {"pid beyond 64 bits", R"({"action":"kill","pid":18446744073709551616})", std::nullopt},
      {"pid 0", R"({"action":"kill","pid":0})", std::nullopt},
      {"negative pid", R"({"action":"kill","pid":-1})", std::nullopt},
      {"action Kill", R"({"action":"Kill","pid":42})", std::nullopt},
      {"action as a number", R"({"action":1,"pid":42})", std::nullopt},
      {"no pid", R"({"action":"kill"})", std::nullopt},
      {"no action", R"({"pid":42})", std::nullopt},
      {"cut short before the pid", R"({"action":"kill","pid":)", std::nullopt},
      {"syntax error before the pid", R"({"action":"kill",pid:42})", std::nullopt},
      {"members of a nested object", R"({"x":{"action":"kill","pid":42}})", std::nullopt},
      {"an array", R"([{"action":"kill","pid":42}])", std::nullopt},
      {"not JSON", "kill 42", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(vt::parseKillRequest(c.body), c.pid) << c.name << ": " << c.body;
}

TEST(CommandLine, JoinsTheArgumentsAndNamesThreadsWithoutOne) {
  using namespace std::string_literals;
  struct Case {
    const char *name;
    // A std::string with the s suffix keeps embedded NUL bytes, where a plain pointer would end at
    // the first. The "sleep" literal is split because "\0" followed by "10" would be read as one
    // octal escape.
    std::string cmdline;
    std::string want;
  } cases[] = {
      {"arguments", "/usr/sbin/nginx\0-g\0daemon off;\0"s, "/usr/sbin/nginx -g daemon off;"},
      {"no ending NUL",
       "sleep\0"
       "1000"s,
       "sleep 1000"},
      {"line breaks inside an argument", "sh\0-c\0echo a\necho b\0"s, "sh -c echo a echo b"},
      {"a kernel thread", "", "[kworker/0:1]"},
      {"only NUL bytes", "\0\0"s, "[kworker/0:1]"},
  };
  for (const auto &c : cases) EXPECT_EQ(vt::commandLine(c.cmdline, "kworker/0:1"), c.want) << c.name;
  // 10000 bytes come back as exactly 4096, so the cut adds no mark beyond the limit.
  EXPECT_EQ(vt::commandLine(std::string(10000, 'a'), "x").size(), vt::kMaxCommandLine);
}
