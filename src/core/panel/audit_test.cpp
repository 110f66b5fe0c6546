/*
 * Checks the audit log piece by piece, without sending a request: what is kept of a body, which
 * actions count as reads, how a record becomes a line, how refusals are counted and how lines
 * reach a file. The tally gets its times as arguments, so its minutes pass without waiting. The
 * file tests write to a fresh folder under /tmp and try a path under /proc that must fail.
 */
#include "core/panel/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vt::AuditRecord;

TEST(AuditBody, TakesTheActionAndTheTargetOnly) {
  struct Row {
    const char *name, *body;
    bool takeUser;
    std::string want;  // the action and targets as JSON
  } rows[] = {
      {"file save: path, never the content", R"({"action":"save","path":"/etc/motd","content":"SECRET"})", false,
       R"({"action":"save","path":"/etc/motd"})"},
      {"keys in any case", R"({"Action":"restart","NAME":"nginx.service"})", false,
       R"({"action":"restart","name":"nginx.service"})"},
      {"mysql: database, never passwords or queries",
       R"({"action":"create_user","database":"shop","password":"pw","new_password":"np","query":"DROP"})", false,
       R"({"action":"create_user","database":"shop"})"},
      {"an id as text (cron) or as a number (firewall)", R"({"action":"delete","id":"job-1"})", false,
       R"({"action":"delete","id":"job-1"})"},
      {"", R"({"action":"delete","id":3})", false, R"({"action":"delete","id":3})"},
      {"process kill", R"({"action":"kill","pid":42})", false, R"({"action":"kill","pid":42})"},
      {"login: the user, never the password", R"({"username":"alice","password":"pw"})", true, R"({"user":"alice"})"},
      {"username of another form is not the user", R"({"action":"x","username":"bob"})", false, R"({"action":"x"})"},
      {"wrong types and non-objects give nothing", R"({"action":7,"path":["/x"]})", false, "{}"},
      {"", "not json", true, "{}"},
  };
  for (const auto &row : rows) {
    AuditRecord r;
    vt::takeBodyFields(r, row.body, row.takeUser);
    // Targets, action and user are gathered in one table and compared whole, so a member that
    // should have been left out fails the row just as a missing one does.
    vt::JsonTable got = vt::JsonTable::parse(r.targets.dump());  // member order aside
    if (!r.action.empty()) got["action"] = r.action;
    if (!r.user.empty()) got["user"] = r.user;
    EXPECT_EQ(got, vt::JsonTable::parse(row.want)) << row.name;
  }
}

// A poll writes no line; anything that might change something does, also a
// body that the forgiving and the strict decoding read differently.
TEST(AuditReadOnly, OnlyAnActionBothDecodingsReadAsListed) {
  const vt::ReadOnlyActions readOnly{"list", "status"};
  struct Row {
    const char *body;
    bool readOnly;
  } rows[] = {
      {R"({"action":"list"})", true},
      {R"({"Action":"status","name":"cron"})", true},
      {R"({"action":"delete","id":"1"})", false},
      {R"({"action":"LIST"})", false},
      {R"({"name":"x"})", false},                     // no action: some handlers act on the other members alone
      {R"({"action":"list","action":null})", false},  // the strict decoding sees no action
      {R"({"action":"list","ACTION":"delete","action":"list"})", false},  // strict: "delete" (member order)
      {R"({"ACTION":"delete","action":"list","ACTION":"delete"})", false},
      {R"({"action":"list","action":7})", false},
      {R"({"action":"list"} {"action":"delete"})", false},  // not one JSON object
      {"not json", false},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::namesReadOnlyAction(row.body, readOnly), row.readOnly) << row.body;
  // With no listed actions nothing is a read, so a route that passes no list logs its polls too.
  EXPECT_FALSE(vt::namesReadOnlyAction(R"({"action":"list"})", {}));
}

TEST(AuditLine, OneJsonObjectOnOneLine) {
  AuditRecord r{.time = "2026-01-02T03:04:05.678Z",
                .user = "alice",
                .address = "127.0.0.1",
                .method = "POST",
                .path = "/api/files",
                .action = "save",
                .targets = vt::Json{{"path", "/tmp/a\nb"}},
                .status = 200,
                .detail = {}};
  // The line feed inside the path must come out as a backslash and an n, since a raw one would
  // split the record in two. Only the last, ordinary literal adds a real line feed.
  EXPECT_EQ(vt::auditLine(r),
            R"({"time":"2026-01-02T03:04:05.678Z","user":"alice","address":"127.0.0.1","method":"POST",)"
            R"("path":"/api/files","action":"save","target":{"path":"/tmp/a\nb"},"status":200})"
            "\n");
  r.action.clear();
  r.targets = vt::Json::object();
  EXPECT_EQ(vt::auditLine(r).find("action"), std::string::npos);
  EXPECT_EQ(vt::auditLine(r).find("target"), std::string::npos);
}

// A request can send names of any length; a line keeps 256 bytes of each,
// cut before a character that would not fit whole.
TEST(AuditLine, KeepsAtMost256BytesOfEachField) {
  std::string huge(60 * 1024, 'u');
  // 255 bytes plus a two-byte character make 257. A cut at 256 would keep half of the character,
  // so the path must end at 255.
  std::string accented = std::string(255, 'p') + "\xc3\xa9";  // "é" would straddle byte 256
  AuditRecord r{.time = "t",
                .user = huge,
                .address = huge,
                .method = huge,
                .path = accented,
                .action = huge,
                .targets = vt::Json{{"path", huge}, {"pid", 7}},
                .status = 400,
                .detail = {}};
  std::string line = vt::auditLine(r);
  // Five fields cut to 256 bytes and the path at 255 make 1535, which leaves under 500 for member
  // names, punctuation and the rest.
  EXPECT_LT(line.size(), 2000u);
  auto got = vt::JsonTable::parse(line);
  for (const char *field : {"user", "address", "method", "action"})
    EXPECT_EQ(got[field], std::string(256, 'u')) << field;
  EXPECT_EQ(got["path"], std::string(255, 'p'));
  EXPECT_EQ(got["target"]["path"], std::string(256, 'u'));
  EXPECT_EQ(got["target"]["pid"], 7);
}

TEST(RefusalTally, OneLineForTheFirstRefusalAndOneCountPerWindow) {
  using namespace std::chrono_literals;
  vt::RefusalTally tally;
  std::vector<AuditRecord> lines;
  auto t0 = vt::RefusalTally::Clock::now();
  EXPECT_TRUE(tally.refused("192.0.2.7", t0, lines));
  // These fall inside the window opened at t0, so they are only counted; the 1000 turns up in the
  // summary below.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tally.refused("192.0.2.7", t0 + 59s, lines));
  EXPECT_TRUE(tally.refused("2001:db8::/64", t0 + 1s, lines));  // another client has its own window
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(tally.due(t0 + 59s).empty());
  // The next refusal after the window writes the count, then starts a window of its own.
  EXPECT_TRUE(tally.refused("192.0.2.7", t0 + 60s, lines));
  // At exactly 60 s the window is over. Only this client's summary arrives; the other client's
  // window runs until 61 s.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].detail, "1000 further attempts refused from 192.0.2.7 in 60 s");
  EXPECT_EQ(lines[0].address, "192.0.2.7");
  EXPECT_EQ(lines[0].status, 429);
  EXPECT_NE(vt::auditLine(lines[0]).find(R"("detail":"1000 further attempts refused from 192.0.2.7 in 60 s")"),
            std::string::npos);
  EXPECT_FALSE(tally.refused("192.0.2.7", t0 + 61s, lines));
  // The sweep writes what a quiet window counted; a window with nothing further writes nothing.
  auto due = tally.due(t0 + 121s);
  // At 121 s both windows are over: this client's ended at 120 s with one further refusal, the
  // other's at 61 s with none, so one line comes out.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].detail, "1 further attempts refused from 192.0.2.7 in 60 s");
  // due() dropped the windows that were over, so a later sweep cannot write the same count twice.
  EXPECT_TRUE(tally.due(t0 + 200s).empty());
  EXPECT_TRUE(tally.refused("192.0.2.7", t0 + 200s, lines));  // starts afresh
}

TEST(AuditTime, Rfc3339Utc) {
  std::string t = vt::auditTime();
  // 10 characters for the date, the T, 12 for the time with three digits of milliseconds, and the
  // Z.
  ASSERT_EQ(t.size(), 24u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
}

TEST(AuditLog, MakesTheFolderAndAFileOfMode0640AndKeepsLinesWhole) {
  char tmpl[] = "/tmp/vt-audit-XXXXXX";
  // mkdtemp fills in the X's in place, so the name must be a writable array. The folder below it
  // does not exist yet; making it is left to the first append.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/vantorel";
  vt::AuditLog log(dir + "/audit.log");

  // Thread numbers must stay a single digit, as the length check below relies on it: one digit and
  // 3000 filler characters make 3001.
  constexpr int kThreads = 8, kLines = 200;
  std::string filler(3000, 'x');  // longer than a pipe's atomic write, to be sure lines stay whole anyway
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.append(std::to_string(t) + filler + "\n");
    });
  for (auto &th : threads) th.join();

  struct stat st {};
  ASSERT_EQ(stat((dir + "/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::ifstream in(dir + "/audit.log");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_EQ(line.size(), filler.size() + 1) << lines;
  // 8 threads of 200 lines must give 1600: a lost line shows here, a torn or joined one in the
  // length check above.
  EXPECT_EQ(lines, kThreads * kLines);
  std::filesystem::remove_all(tmpl);
}

TEST(AuditLog, AFailureIsReportedAndNotThrown) {
  // /proc takes no new folders, even from root. The second append runs after a failure was already
  // reported and must still return false.
  vt::AuditLog log("/proc/no-such-folder/audit.log");
  EXPECT_FALSE(log.append("x\n"));
  EXPECT_FALSE(log.append("x\n"));
}

}  // namespace
