/*
 * Pins down how slow-log text becomes entries, how the client's variable listing becomes a log
 * path, and which exact strings are built for the MySQL tools. The slow-log tests feed text
 * through parse() and often compare only the statements that queries() picks out. Their input is
 * either built by mysqlEntry(), whose number drives the time, query time and row counts so that
 * entries can be told apart, or read from recorded fixtures under VT_TESTDATA. No server is
 * needed, and the tests share no state.
 */
#include "mysql/parse.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using vt::SlowQueryEntry;

std::vector<SlowQueryEntry> parse(const std::string &text) {
  std::istringstream in(text);
  return vt::parseSlowLog(in);
}

// Binary mode keeps the fixture's line ends as stored. A file that cannot be opened gives an empty
// string, so a missing fixture shows up as a failed expectation in the calling test.
std::string readFixture(const std::string &name) {
  std::ifstream in(std::string(VT_TESTDATA) + "/mysql/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One entry as MySQL writes it.
std::string mysqlEntry(int n, const std::string &statement) {
  // Only the last digit of n goes into the seconds, so the times repeat after ten entries: 120
  // gives second 00, just like 10. A test with more entries can rely on their order in the text
  // but not on their times.
  return "# Time: 2025-02-03T09:05:0" + std::to_string(n % 10) + ".000000Z\n" +
         "# User@Host: root[root] @ localhost []  Id:     8\n"
         "# Query_time: " +
         std::to_string(n) + ".500000  Lock_time: 0.000100 Rows_sent: " + std::to_string(n) +
         "  Rows_examined: " + std::to_string(10 * n) +
         "\n"
         "SET timestamp=1738573507;\n" +
         statement + "\n";
}

std::vector<std::string> queries(const std::vector<SlowQueryEntry> &entries) {
  std::vector<std::string> out;
  for (const auto &e : entries) out.push_back(e.Query);
  return out;
}

}  // namespace

TEST(ParseSlowLog, MySQLLayout) {
  std::string header =
      "/usr/sbin/mysqld, Version: 8.0.40 (MySQL Community Server - GPL). started with:\n"
      "Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock\nTime                 Id Command    Argument\n";
  // The header's three lines stand before the first entry and must not end up in any statement.
  auto three = parse(header + mysqlEntry(1, "SELECT 1;") + mysqlEntry(2, "SELECT 2;") + mysqlEntry(3, "SELECT 3;"));
  ASSERT_EQ(three.size(), 3u);
  // The newest entry comes first: the last one in the text is at index 0.
  EXPECT_EQ(queries(three), (std::vector<std::string>{"SELECT 3;", "SELECT 2;", "SELECT 1;"}));
  EXPECT_EQ(three[0].Time, "2025-02-03T09:05:03.000000Z");
  // mysqlEntry(3, ...) writes a query time of 3.500000, 3 rows sent and 10 * 3 = 30 rows examined,
  // which the expectations here read back.
  EXPECT_DOUBLE_EQ(three[0].QueryTime, 3.5);
  EXPECT_DOUBLE_EQ(three[0].LockTime, 0.0001);
  EXPECT_EQ(three[0].RowsSent, 3);
  EXPECT_EQ(three[0].RowsExamined, 30);

  struct Case {
    const char *name;
    std::string log;
    std::vector<std::string> queries;
  } cases[] = {
      {"statement over three lines", mysqlEntry(1, "SELECT a,\n   b\n FROM t  ;"), {"SELECT a, b FROM t  ;"}},
      {"use line joins the statement", mysqlEntry(1, "use shop;\nSELECT 1;"), {"use shop; SELECT 1;"}},
      {"no time line between two entries: one entry",
       "# Time: x\n# Query_time: 1.0  Lock_time: 0.0 Rows_sent: 1  Rows_examined: 1\nSELECT 1;\n"
       "# Query_time: 9.0  Lock_time: 0.0 Rows_sent: 9  Rows_examined: 9\nSELECT 2;\n",
       {"SELECT 1; SELECT 2;"}},
      {"statement before any entry is dropped", "SELECT 0;\n" + mysqlEntry(1, "SELECT 1;"), {"SELECT 1;"}},
      {"entry without statement is not listed", mysqlEntry(1, "") + mysqlEntry(2, "SELECT 2;"), {"SELECT 2;"}},
      {"CRLF line ends",
       "# Time: t\r\n# Query_time: 1  Lock_time: 0 Rows_sent: 1  Rows_examined: 1\r\nSELECT 1;\r\n",
       {"SELECT 1;"}},
      {"query-time line alone starts an entry",
       "# Query_time: 1  Lock_time: 0 Rows_sent: 1  Rows_examined: 1\nSELECT 1;",
       {"SELECT 1;"}},
  };
  for (const auto &c : cases) EXPECT_EQ(queries(parse(c.log)), c.queries) << c.name;

  // The index ties this to the third case above. Its second query-time line overwrites the numbers
  // of the first, 1.0 and 1 becoming 9.0 and 9, while the two statements are joined.
  auto merged = parse(cases[2].log);
  EXPECT_DOUBLE_EQ(merged[0].QueryTime, 9.0);
  EXPECT_EQ(merged[0].RowsSent, 9);
}

TEST(ParseSlowLog, NumbersOnlyFromAMatchingLine) {
  // The two blanks after "Rows_sent:" keep the whole line from matching, so even the well-formed
  // 1.5 is not taken. The entry itself stays, because it has a statement.
  auto odd = parse("# Time: t\n# Query_time: 1.5  Lock_time: 0.1 Rows_sent:  7  Rows_examined: 8\nSELECT 1;\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].QueryTime, 0);
  EXPECT_EQ(odd[0].RowsSent, 0);
  // Here the line matches and each number is converted on its own: 1.2.3 and a count too large for
  // 64 bits become 0, while 0.5 and 4 are kept.
  auto unreadable = parse(
      "# Time:t\n# Query_time: 1.2.3  Lock_time: 0.5 Rows_sent: 99999999999999999999  Rows_examined: 4\nSELECT 1;\n");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].Time, "");  // no blank after "# Time:"
  EXPECT_EQ(unreadable[0].QueryTime, 0);
  EXPECT_EQ(unreadable[0].LockTime, 0.5);
  EXPECT_EQ(unreadable[0].RowsSent, 0);
  EXPECT_EQ(unreadable[0].RowsExamined, 4);
}

TEST(ParseSlowLog, KeepsTheNewestFifty) {
  std::string log;
  // Of 120 entries the last 50 remain, so the oldest one kept is 120 - 50 + 1 = 71.
  for (int i = 1; i <= 120; ++i) log += mysqlEntry(i, "SELECT " + std::to_string(i) + ";");
  auto entries = parse(log);
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().Query, "SELECT 120;");
  EXPECT_EQ(entries.back().Query, "SELECT 71;");
}

TEST(ParseSlowLog, ALineOverTheLimitEndsTheReading) {
  // Has to stay longer than kSlowLogMaxLine for the first two checks to mean anything; `limit` is
  // exactly as long as allowed.
  std::string huge(70000, 'x');
  std::string limit(vt::kSlowLogMaxLine, 'y');
  // The entry the long line belongs to is kept only when it already had statement text.
  EXPECT_EQ(queries(parse(mysqlEntry(1, "SELECT 1;") + mysqlEntry(2, huge) + mysqlEntry(3, "SELECT 3;"))),
            (std::vector<std::string>{"SELECT 1;"}));
  // "SELECT 2;" was read before the long line, so its entry is kept without that line. Entry 3 is
  // missing in both checks, since nothing after the long line is read.
  EXPECT_EQ(
      queries(parse(mysqlEntry(1, "SELECT 1;") + mysqlEntry(2, "SELECT 2;\n" + huge) + mysqlEntry(3, "SELECT 3;"))),
      (std::vector<std::string>{"SELECT 2;", "SELECT 1;"}));
  // A line of exactly the limit is still read in full.
  EXPECT_EQ(parse(mysqlEntry(1, limit)).at(0).Query.size(), vt::kSlowLogMaxLine);
}

TEST(ParseSlowLog, MariaDBLogAsTheServerWroteIt) {
  auto entries = parse(readFixture("mariadb-slow.log"));
  ASSERT_EQ(entries.size(), 10u);
  // Entries of one second share a "# Time:" line and are told apart by their account line.
  EXPECT_EQ(entries[0].Query, "SHOW VARIABLES LIKE 'datadir';");
  // The time is passed on as the server wrote it, here in a layout other than the MySQL one above.
  EXPECT_EQ(entries[0].Time, "261215 21:46:04");
  EXPECT_EQ(entries[4].Query, "SELECT COUNT(*) FROM shop.items;");
  EXPECT_EQ(entries[4].RowsExamined, 3);
  EXPECT_EQ(entries[5].Query, "SELECT SLEEP(1.1);");
  EXPECT_DOUBLE_EQ(entries[5].QueryTime, 1.10038);
  EXPECT_EQ(entries[5].Time, "261215 21:46:03");
  // The server's own "use" line is joined to the statement with a blank, as in the MySQL cases.
  EXPECT_EQ(entries[6].Query, "use `shop`; SELECT name FROM items WHERE id > 1;");
  EXPECT_EQ(entries[6].RowsSent, 2);
  EXPECT_DOUBLE_EQ(entries[6].LockTime, 0.000224);
  EXPECT_EQ(entries[8].Query, "CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(20));");
  EXPECT_EQ(entries[9].Query, "CREATE DATABASE shop;");
  EXPECT_EQ(entries[9].Time, "261215 21:46:02");
}

TEST(SlowLogVariables, ReadsTheClientsTabSeparatedOutput) {
  auto real = vt::parseSlowLogVariables(readFixture("mariadb-variables.txt"));
  EXPECT_TRUE(real.Enabled);
  EXPECT_EQ(real.LongQueryTime, 0);
  EXPECT_EQ(real.LogFile, "/tmp/fixture-slow.log");
  // An absolute log file name is the path as it stands; the relative one below is put behind the
  // data directory.
  EXPECT_EQ(vt::slowLogPath(real), "/tmp/fixture-slow.log");

  // Blank lines and a line without a tab are passed over. The file name contains a blank, so only
  // the tab may separate a name from its value.
  auto relative = vt::parseSlowLogVariables(
      "\nslow_query_log\tOFF\nlong_query_time\t2.500000\nslow_query_log_file\tmy host-slow.log\n"
      "datadir\t/var/lib/mysql/\nlong_query_time\tten\nnoise\n\n");
  EXPECT_FALSE(relative.Enabled);
  EXPECT_EQ(relative.LongQueryTime, 0);  // the later line wins, and is no number
  EXPECT_EQ(vt::slowLogPath(relative), "/var/lib/mysql/my host-slow.log");

  // Undoes the client's escapes: in the input two backslashes stand for one, and a backslash
  // followed by t stands for a tab.
  EXPECT_EQ(vt::parseSlowLogVariables("slow_query_log_file\t/a\\\\b\\tc").LogFile, "/a\\b\tc");
  // An error message in place of the listing gives a disabled log and an empty path.
  auto nothing = vt::parseSlowLogVariables("ERROR 1045 (28000): Access denied for user 'root'@'localhost'\n");
  EXPECT_FALSE(nothing.Enabled);
  EXPECT_EQ(vt::slowLogPath(nothing), "");
}

TEST(ConsoleStatements, ReadOnlyTestAndQuoting) {
  // Leading blanks and letter case do not matter. Only the beginning is compared, so SHOWX passes,
  // and a statement that opens with a comment is refused even when a SELECT follows.
  struct {
    const char *query;
    bool allowed;
  } cases[] = {{"  select 1", true},        {"SHOWX", true}, {"desc t", true}, {"\tExplain SELECT 1", true},
               {"UPDATE t SET a=1", false}, {"   ", false},  {"", false},      {"/* c */ SELECT 1", false},
               {"-- c\nSELECT 1", false}};
  for (const auto &c : cases) EXPECT_EQ(vt::isReadOnlyStatement(c.query), c.allowed) << c.query;
  EXPECT_EQ(vt::quoteIdentifier("a`b"), "`a``b`");
  // Each inner backtick is doubled and a pair is put around the result: two become four, plus two
  // makes six.
  EXPECT_EQ(vt::quoteIdentifier("``"), "``````");
}

TEST(ToolTexts, PasswordsAndStatementsNeverNeedQuotingByTheServer) {
  EXPECT_EQ(vt::clientOptionFile("p\"a\\s's\n\r\t#x"), "[client]\npassword=\"p\\\"a\\\\s\\'s\\n\\r\\t#x\"\n");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  EXPECT_EQ(vt::clientOptionFile(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(vt::hexLiteral(""), "X''");
  EXPECT_EQ(vt::hexLiteral("\x01\xff'"), "X'01FF27'");
  // The password travels as hexadecimal, n' as 6E27, so its quote cannot end a string early. The
  // server then quotes it itself and picks the MariaDB or the MySQL form by its version.
  EXPECT_EQ(vt::setPasswordStatement("n'"),
            "SET @vt_password = IF(@@version LIKE '%MariaDB%', "
            "CONCAT('SET PASSWORD = PASSWORD(', QUOTE(X'6E27'), ')'), "
            "CONCAT('ALTER USER CURRENT_USER() IDENTIFIED BY ', QUOTE(X'6E27'))); "
            "PREPARE vt_password FROM @vt_password; EXECUTE vt_password; DEALLOCATE PREPARE vt_password;\n");
  EXPECT_EQ(vt::explainStatement("S"),
            "SET @vt_explain=X'4558504C41494E2053'; PREPARE vt_explain FROM @vt_explain; EXECUTE vt_explain;");
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 1 mean February 2025.
  t.tm_year = 125, t.tm_mon = 1, t.tm_mday = 3, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
  EXPECT_EQ(vt::defaultBackupName(t), "mysql_backup_20250203_090507.sql.gz");
  EXPECT_EQ(vt::formatLongQueryTime(2), "2.000000");
  EXPECT_EQ(vt::formatLongQueryTime(0.5), "0.500000");
}
