/*
 * Checks the pure half of the log viewer with tables of inputs and expected results, touching no
 * real files and running no commands. Path rows pass through cleaning and then the folder check,
 * as the two depend on each other. Other tests cover request decoding, unit names, the source list
 * and the trimming of long output, with the accepted and the refused side of a limit where there
 * is one.
 */
#include "logs/parse.h"

#include <gtest/gtest.h>

TEST(CleanLogPath, ResolvesLexicallyAndChecksTheFolder) {
  struct Row {
    const char *path, *cleaned;
    bool allowed;
  } rows[] = {
      {"/var/log/syslog", "/var/log/syslog", true},
      {"/var/log//syslog", "/var/log/syslog", true},
      {"/var/log/./nginx/../syslog", "/var/log/syslog", true},
      {"/var/log/../../etc/shadow", "/etc/shadow", false},
      {"/var/log", "/var/log", false},
      {"/var/log/", "/var/log", false},
      {"/var/logs/x", "/var/logs/x", false},
      {"/var/logx", "/var/logx", false},
      {"/home/vtadmin/app.log", "/home/vtadmin/app.log", true},
      {"/home", "/home", false},
      {"/../../var/log/syslog", "/var/log/syslog", true},
      {"//var///log/syslog/", "/var/log/syslog", true},
      {"log/app.log", "/var/log/app.log", true},  // relative: from the working folder
      {"../home/x", "/home/x", true},
      {"../../../etc/passwd", "/etc/passwd", false},
      {"", "/var", false},
      {"/", "/", false},
  };
  // The working folder is fixed at "/var", so "../home/x" becomes "/var/../home/x" and then
  // "/home/x", and the empty path becomes "/var", which is not allowed.
  for (const auto &row : rows) {
    std::string cleaned = vt::cleanLogPath(row.path, "/var");
    EXPECT_EQ(cleaned, row.cleaned) << row.path;
    EXPECT_EQ(vt::isAllowedLogPath(cleaned), row.allowed) << row.path;
  }
}

TEST(LinesToRead, ZeroMeansAHundredAndTheRestIsPassedOn) {
  struct Row {
    // Negative and very large counts are expected back unchanged: only 0 is replaced.
    long long requested, lines;
  } rows[] = {{0, 100}, {5, 5}, {1000, 1000}, {-5, -5}, {-1, -1}, {1LL << 40, 1LL << 40}};
  for (const auto &row : rows) EXPECT_EQ(vt::linesToRead(row.requested), row.lines) << row.requested;
}

TEST(ParseLogRequest, DecodesOrSaysWhy) {
  // The keys are in mixed case and "other" is unknown, yet the request must decode; the negative
  // count is kept too.
  auto r = vt::parseLogRequest(R"({"PATH":"/var/log/syslog","Lines":-3,"other":{}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Path, "/var/log/syslog");
  EXPECT_EQ(r->Lines, -3);
  auto bare = vt::parseLogRequest(R"({"path":"/var/log/syslog"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Lines, 0);
  auto nul = vt::parseLogRequest(R"({"path":"/var/log/a\u0000b"})");
  ASSERT_TRUE(nul.has_value());
  // The explicit length of 12 is needed, because a string built from the literal alone would end
  // at the zero byte and hide whether the decoder kept it.
  EXPECT_EQ(nul->Path, std::string("/var/log/a\0b", 12));
  // Covers an empty body, a body that is no object, and members of the wrong type. A count of 5.5
  // is refused, not rounded.
  for (const char *bad : {"", "[1]", R"({"lines":"5"})", R"({"lines":5.5})", R"({"path":5})"})
    EXPECT_FALSE(vt::parseLogRequest(bad).has_value()) << bad;
}

TEST(NewestLines, KeepsTheNewestWholeLinesAndSaysSo) {
  using vt::NewestLines;
  const std::string note(NewestLines::kCutNote);
  const std::size_t limit = note.size() + 40;
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "line " + std::to_string(i) + "\n";

  // Small output passes as it is, whatever the pieces.
  NewestLines small(limit);
  // The second line is split over two pieces, which must join without a break between them.
  small.feed("a\nb");
  small.feed("c\n");
  EXPECT_EQ(small.finish(), "a\nbc\n");

  // Fed in pieces of every size: the newest whole lines that fit, then the note.
  for (std::size_t piece : {1u, 7u, 64u, 100000u}) {
    NewestLines kept(limit);
    // The sizes range from single bytes, where trimming happens many times along the way, to a
    // piece larger than the whole text, where it happens in one feed.
    for (std::size_t at = 0; at < lines.size(); at += piece) kept.feed(std::string_view(lines).substr(at, piece));
    std::string text = kept.finish();
    EXPECT_LE(text.size(), limit) << piece;
    ASSERT_TRUE(text.ends_with(note)) << piece;
    std::string body = text.substr(0, text.size() - note.size());
    // Being a suffix of the input shows that nothing was lost or reordered in the middle; the next
    // check shows that the first line kept is whole.
    EXPECT_TRUE(lines.ends_with(body)) << piece;
    EXPECT_TRUE(body.starts_with("line ")) << body;
    EXPECT_TRUE(body.ends_with("line 999\n")) << body;
  }

  // One line longer than the limit is cut inside; an unended last line gets its line feed.
  NewestLines longLine(limit);
  // Three times the limit makes feed trim to the limit at once. finish then cuts to the room
  // beside the note, and the added line feed goes one byte over, so one more 'x' is dropped: hence
  // the "- 1" below.
  longLine.feed(std::string(3 * limit, 'x'));
  std::string text = longLine.finish();
  EXPECT_EQ(text, std::string(limit - note.size() - 1, 'x') + "\n" + note);
}

using vt::fpmLogSource, vt::isJournalUnit, vt::LogSource, vt::logSources, vt::parseLogRequest;

// The refused names include options, blanks, a path, wildcards and a journal field match, which
// journalctl could read as something other than one unit.
TEST(IsJournalUnit, StrictFormOnly) {
  for (std::string_view good : {"nginx", "nginx.service", "php8.4-fpm", "getty@tty1.service", "sys-fs:x.mount", "a_b"})
    EXPECT_TRUE(isJournalUnit(good)) << good;
  for (std::string_view bad : {"", "-nginx", "--all", ".hidden", "nginx service", "nginx;id", "a/b", "a\\x2db",
                               "nginx\n", "*", "n*", "_SYSTEMD_UNIT=x"})
    EXPECT_FALSE(isJournalUnit(bad)) << bad;
  // 255 is the longest name accepted, 256 the first one refused.
  EXPECT_TRUE(isJournalUnit(std::string(255, 'a')));
  EXPECT_FALSE(isJournalUnit(std::string(256, 'a')));
  // The length of 7 carries the zero byte and the 'x' into the string, so the check must look past
  // "nginx".
  EXPECT_FALSE(isJournalUnit(std::string("nginx\0x", 7)));
}

TEST(ParseLogRequest, JournalFields) {
  auto r = parseLogRequest(R"({"source":"journal","unit":"nginx","lines":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "journal");
  EXPECT_EQ(r->Unit, "nginx");
  // A unit given as an array is an error and does not count as absent.
  EXPECT_FALSE(parseLogRequest(R"({"source":"journal","unit":["nginx"]})"));
}

TEST(LogSources, PhpFpmLogFoundFromItsConfiguration) {
  struct Case {
    std::string conf;
    LogSource want;
  } cases[] = {
      {"[global]\npid = /run/php/php8.4-fpm.pid\nerror_log = /var/log/php8.4-fpm.log\n",
       {"PHP-FPM 8.4 Log", "/var/log/php8.4-fpm.log"}},
      {"[global]\nerror_log = \"/var/log/php/fpm//errors.log\"\n", {"PHP-FPM 8.4 Log", "/var/log/php/fpm/errors.log"}},
      {"[global]\n;error_log = /var/log/elsewhere.log\n", {"PHP-FPM 8.4 Log", "/var/log/php8.4-fpm.log"}},
      {"[global]\nerror_log = log/php-fpm.log\n", {"PHP-FPM 8.4 Log", "/var/log/php8.4-fpm.log"}},
      {"[global]\nerror_log = syslog\n", {"PHP-FPM 8.4 Log", "", true, "php8.4-fpm.service"}},
      // A pool's own error_log is not the master's.
      {"[global]\n[www]\nerror_log = /var/log/pool.log\n", {"PHP-FPM 8.4 Log", "/var/log/php8.4-fpm.log"}},
  };
  for (const auto &c : cases) {
    // The version stays 8.4 in each case, so differences in the result come from the configuration
    // text alone. A relative or commented-out error_log falls back to the path built from the
    // version.
    LogSource got = fpmLogSource({"8.4", c.conf});
    EXPECT_EQ(got.Label, c.want.Label) << c.conf;
    EXPECT_EQ(got.Path, c.want.Path) << c.conf;
    EXPECT_EQ(got.Journal, c.want.Journal) << c.conf;
    EXPECT_EQ(got.Unit, c.want.Unit) << c.conf;
  }
}

TEST(LogSources, OrderAndVersions) {
  // Flattens each source into one string, so a single comparison covers label, order and target. A
  // journal without a unit ends in a bare "journal:".
  auto labels = [](const std::vector<LogSource> &sources) {
    std::vector<std::string> out;
    for (const auto &s : sources) out.push_back(s.Label + "=" + (s.Journal ? "journal:" + s.Unit : s.Path));
    return out;
  };
  EXPECT_EQ(labels(logSources({})),
            (std::vector<std::string>{"System (syslog)=/var/log/syslog", "Nginx Error=/var/log/nginx/error.log",
                                      "Nginx Access=/var/log/nginx/access.log", "MySQL Error=/var/log/mysql/error.log",
                                      "PHP-FPM Log=/var/log/php-fpm.log", "Auth Log=/var/log/auth.log",
                                      "Systemd Journal=journal:"}));
  // The older version is given first, so the expected order can only come from sorting. Indexes 0
  // to 3 are the fixed sources, which puts the PHP-FPM entries at 4 and 5.
  auto two = labels(logSources({{"8.9", ""}, {"8.10", ""}}));
  EXPECT_EQ(two[4], "PHP-FPM 8.10 Log=/var/log/php8.10-fpm.log");
  EXPECT_EQ(two[5], "PHP-FPM 8.9 Log=/var/log/php8.9-fpm.log");
  EXPECT_EQ(two[6], "Auth Log=/var/log/auth.log");
}
