/*
 * Checks the crontab parser, the text edits and the request checks, mostly with tables of rows run
 * through one loop. The row's name, id or built line goes into the failure message, so a failure
 * points to its case. Sizes and optionals are asserted before they are indexed or read, because
 * going on after a mismatch would read what isn't there. Some tests chain the functions, such as
 * building an entry, appending it and parsing it back, to show that they agree on the format.
 */
#include "cron/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("cron", name); }

// Plain pointers, so that a row can be written as a brace list. An empty `{}` leaves them null, so
// such a Want must not reach expectJob, which compares strings with them.
struct Want {
  const char *id, *minute, *hour, *day, *month, *weekday, *command;
  bool enabled;
  const char *raw;
};

// Uses EXPECT throughout, so one wrong field doesn't hide the others. `name` is the row's label
// and stays empty where the id alone is enough.
void expectJob(const vt::CronJob &j, const Want &w, std::string_view name = {}) {
  EXPECT_EQ(j.ID, w.id) << name;
  EXPECT_EQ(j.Minute, w.minute) << name << " " << j.ID;
  EXPECT_EQ(j.Hour, w.hour) << name << " " << j.ID;
  EXPECT_EQ(j.Day, w.day) << name << " " << j.ID;
  EXPECT_EQ(j.Month, w.month) << name << " " << j.ID;
  EXPECT_EQ(j.Weekday, w.weekday) << name << " " << j.ID;
  EXPECT_EQ(j.Command, w.command) << name << " " << j.ID;
  EXPECT_EQ(j.Enabled, w.enabled) << name << " " << j.ID;
  EXPECT_EQ(j.Comment, "") << name << " " << j.ID;  // always empty in listings
  EXPECT_EQ(j.Raw, w.raw) << name << " " << j.ID;
}

struct WantSetting {
  const char *name, *value, *raw;
};

// Settings have no id, so the wanted name stands in the messages to tell several settings of one
// row apart.
void expectSetting(const vt::CronEnvironment &s, const WantSetting &w, std::string_view name = {}) {
  EXPECT_EQ(s.Name, w.name) << name;
  EXPECT_EQ(s.Value, w.value) << name << " " << w.name;
  EXPECT_EQ(s.Raw, w.raw) << name << " " << w.name;
}

// The arguments follow the order of a crontab line. The job is disabled unless asked otherwise,
// which matters only to tests that build a line, as the checks don't look at Enabled.
vt::CronJob job(const char *m, const char *h, const char *d, const char *mo, const char *w, const char *cmd = "run",
                bool enabled = false) {
  vt::CronJob j;
  j.Minute = m, j.Hour = h, j.Day = d, j.Month = mo, j.Weekday = w, j.Command = cmd, j.Enabled = enabled;
  return j;
}

}  // namespace

TEST(ParseCrontab, ReadsTheJobsOfARealCrontab) {
  // As `crontab -l` gave it back: settings, comments, an indented job, a
  // disabled one, @-forms and a schedule without a command.
  auto jobs = vt::parseCrontab(fixture("crontab_root.txt"));
  // The ids skip 8 and 12 because those lines give no job but are still counted. The first job
  // keeps the two spaces inside its command, and job_9 keeps its tabs in Raw. In job_11 the first
  // five words become the schedule and the rest the command, since parsing counts words and
  // doesn't check ranges.
  Want want[] = {
      {"job_6", "0", "3", "*", "*", "*", "/usr/local/bin/backup.sh --all  >/var/log/backup.log 2>&1", true,
       "0 3 * * * /usr/local/bin/backup.sh --all  >/var/log/backup.log 2>&1"},
      {"job_7", "*/5", "*", "*", "*", "*", "/usr/bin/php /var/www/site/artisan schedule:run", false,
       "#*/5 * * * * /usr/bin/php /var/www/site/artisan schedule:run"},
      {"job_9", "15", "2", "*", "*", "1", "/usr/sbin/logrotate /etc/logrotate.conf", true,
       "15\t2\t*\t*\t1\t/usr/sbin/logrotate /etc/logrotate.conf"},
      // An @-form: the word as written, the other four fields empty.
      {"job_10", "@reboot", "", "", "", "", "/usr/local/bin/on-boot.sh", true, "@reboot /usr/local/bin/on-boot.sh"},
      // A comment without a space after the hash and of seven words or more.
      {"job_11", "this", "comment", "has", "more", "than", "seven words in it", false,
       "#this comment has more than seven words in it"},
      {"job_13", "@daily", "", "", "", "", "/usr/bin/true", true, "@daily /usr/bin/true"},
  };
  // Stops the test on a mismatch, as the loop below indexes `jobs` by the wanted count.
  ASSERT_EQ(jobs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectJob(jobs[i], want[i]);
}

// Runs both parsers on the same text, to show that a setting never turns up among the jobs as
// well.
TEST(ParseCrontabEnvironment, TheSettingsCronAppliesToTheJobsBelow) {
  struct Row {
    const char *name;
    std::string text;
    std::vector<WantSetting> settings;
    // Only the commands are compared here; the other fields of the jobs are covered by the
    // ParseCrontab tests.
    std::vector<const char *> commands;  // of the jobs among the same lines
  } rows[] = {
      {"a real crontab",
       fixture("crontab_root.txt"),
       {{"SHELL", "/bin/bash", "SHELL=/bin/bash"},
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"MAILTO", "admin@example.com", "MAILTO=admin@example.com"},
        {"HOME", "/root", "HOME=/root"}},
       {"/usr/local/bin/backup.sh --all  >/var/log/backup.log 2>&1", "/usr/bin/php /var/www/site/artisan schedule:run",
        "/usr/sbin/logrotate /etc/logrotate.conf", "/usr/local/bin/on-boot.sh", "seven words in it", "/usr/bin/true"}},
      // What a minute field of "PATH=/tmp/evil:/usr/bin" once wrote: a setting, not a job.
      {"settings that look like jobs, spaced and quoted",
       "PATH=/tmp/evil:/usr/bin * * * * /bin/true\n  FOO = two words\n\"A B\"='x'\n#OFF=1\n5 * * * * X=1 run\n",
       {{"PATH", "/tmp/evil:/usr/bin * * * * /bin/true", "PATH=/tmp/evil:/usr/bin * * * * /bin/true"},
        {"FOO", "two words", "FOO = two words"},
        {"A B", "'x'", "\"A B\"='x'"}},
       {"X=1 run"}},
  };
  // In the second row the PATH line has enough words for a job but is listed as a setting.
  // "#OFF=1" is in neither list: it is commented out, and its text is a setting, not a job. "5 * *
  // * * X=1 run" is a job, because the first word is followed by "*" and not by "=".
  for (const auto &row : rows) {
    auto settings = vt::parseCrontabEnvironment(row.text);
    ASSERT_EQ(settings.size(), row.settings.size()) << row.name;
    for (std::size_t i = 0; i < settings.size(); ++i) expectSetting(settings[i], row.settings[i], row.name);
    auto jobs = vt::parseCrontab(row.text);
    ASSERT_EQ(jobs.size(), row.commands.size()) << row.name;
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].Command, row.commands[i]) << row.name;
  }
}

// One rule of the line format to a row. A hash followed by a tab still marks a disabled job, while
// a hash followed by a space makes a comment. "5 4 * * * " loses its last blank to trimming, so no
// command is left.
TEST(ParseCrontab, LinesOnTheirOwnTerms) {
  struct Row {
    const char *name, *text;
    std::size_t count;
    // Read only when `count` is 1; the other rows leave it empty.
    Want want;
  } rows[] = {
      {"only comments, blank lines and settings", "# a\n\nSHELL=/bin/sh\nPATH=/bin\nMAILTO=\nHOME=/\n", 0, {}},
      {"MAILTO, a blank line, a job",
       "MAILTO=x\n\n5 4 * * * run  this\n",
       1,
       {"job_2", "5", "4", "*", "*", "*", "run  this", true, "5 4 * * * run  this"}},
      {"hash straight before the minute",
       "#5 4 * * * run\n",
       1,
       {"job_0", "5", "4", "*", "*", "*", "run", false, "#5 4 * * * run"}},
      {"hash and tabs before the minute",
       "#\t\t5 4 * * * run\n",
       1,
       {"job_0", "5", "4", "*", "*", "*", "run", false, "#\t\t5 4 * * * run"}},
      {"hash and a space: a comment", "# 5 4 * * * run\n", 0, {}},
      {"five fields and no command", "5 4 * * *\n", 0, {}},
      {"five fields and a blank", "5 4 * * * \n", 0, {}},
      {"fields apart by tabs and runs of spaces",
       "5\t4  *   * *\trun a  b\n",
       1,
       {"job_0", "5", "4", "*", "*", "*", "run a  b", true, "5\t4  *   * *\trun a  b"}},
      {"indented job", "   5 4 * * * run\n", 1, {"job_0", "5", "4", "*", "*", "*", "run", true, "5 4 * * * run"}},
      {"carriage return at the end",
       "5 4 * * * run\r\n",
       1,
       {"job_0", "5", "4", "*", "*", "*", "run", true, "5 4 * * * run"}},
      {"bytes that are not UTF-8",
       "5 4 * * * echo \xff\xfe\n",
       1,
       {"job_0", "5", "4", "*", "*", "*", "echo \xff\xfe", true, "5 4 * * * echo \xff\xfe"}},
      {"no final line feed", "x\n5 4 * * * run", 1, {"job_1", "5", "4", "*", "*", "*", "run", true, "5 4 * * * run"}},
      {"any setting, however long", "FOO=a b c d e f g\n", 0, {}},
      {"a setting commented out is no disabled job", "#FOO=a b c d e f g\n", 0, {}},
      {"an @-form", "@hourly  run  it\n", 1, {"job_0", "@hourly", "", "", "", "", "run  it", true, "@hourly  run  it"}},
      {"a disabled @-form", "#@weekly run\n", 1, {"job_0", "@weekly", "", "", "", "", "run", false, "#@weekly run"}},
      {"an @ word cron does not know", "@sometimes run\n", 0, {}},
      {"empty text", "", 0, {}},
  };
  // "#FOO=a b c d e f g" shows why a commented line is tested as a setting too: by its words alone
  // it would be a disabled job with the minute "FOO=a" and the command "f g". The row with the
  // bytes \xff\xfe needs the patterns to work on bytes, as in UTF-8 mode "." doesn't match them.
  // Empty text is one blank piece, so it gives no job.
  for (const auto &row : rows) {
    auto jobs = vt::parseCrontab(row.text);
    ASSERT_EQ(jobs.size(), row.count) << row.name;
    // Guards against the null pointers of an empty Want as well as against an empty list.
    if (row.count == 1) expectJob(jobs[0], row.want, row.name);
  }
}

// Checks the written line first and then reads it back, so the builder and the parser can't drift
// apart unnoticed.
TEST(BuildCronEntry, EnabledOrNotAndReadBackTheSame) {
  struct Row {
    const char *name;
    vt::CronJob job;
    const char *entry;
  } rows[] = {
      {"enabled", job("*/15", "2", "1", "*", "0", "/usr/bin/run  --twice", true), "*/15 2 1 * 0 /usr/bin/run  --twice"},
      {"disabled", job("*/15", "2", "1", "*", "0", "/usr/bin/run  --twice"), "#*/15 2 1 * 0 /usr/bin/run  --twice"},
      // An @-form stands alone: the other four fields are not written.
      {"an @-form", job("@daily", "*", "1", "*", "0", "/usr/bin/run  --twice", true), "@daily /usr/bin/run  --twice"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(vt::buildCronEntry(row.job), row.entry) << row.name;
    // Appending to an empty text gives a crontab of this one line, ended by a line feed.
    auto back = vt::parseCrontab(vt::appendCronLine("", vt::buildCronEntry(row.job)));
    ASSERT_EQ(back.size(), 1u) << row.name;
    // Only these three fields are compared, because the "@daily" row can't get its others back:
    // its Day is "1" going in and empty coming out.
    EXPECT_EQ(back[0].Enabled, row.job.Enabled) << row.name;
    EXPECT_EQ(back[0].Minute, row.job.Minute) << row.name;
    EXPECT_EQ(back[0].Command, row.job.Command) << row.name;
  }
}

// The entry comes directly after the last line, whether or not that line had its line feed. In the
// last row "a\n\n\n" is four pieces; the empty last one is dropped, so two blank lines remain
// above the entry.
TEST(AppendCronLine, OneFinalLineFeedWhateverTheTextEndedWith) {
  struct Row {
    const char *name, *text, *want;
  } rows[] = {
      {"no crontab yet", "", "0 * * * * x\n"},
      {"ended by a line feed", "a\nb\n", "a\nb\n0 * * * * x\n"},
      {"no final line feed", "a\nb", "a\nb\n0 * * * * x\n"},
      {"blank lines at the end are kept but one", "a\n\n\n", "a\n\n\n0 * * * * x\n"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::appendCronLine(row.text, "0 * * * * x"), row.want) << row.name;
}

TEST(DeleteCronJob, RemovesOnlyThatLine) {
  // Five comments come first, so the jobs are job_5 and job_6. The empty piece after the final
  // line feed is number 7, which makes "job_7" a counted line that holds no job.
  const std::string text = "# 0\n# 1\n# 2\n# 3\n# 4\n5 * * * * five\n6 * * * * six\n";
  struct Row {
    const char *id;
    std::optional<std::string> want;  // nullopt: no such job, nothing removed
  } rows[] = {
      {"job_5", "# 0\n# 1\n# 2\n# 3\n# 4\n6 * * * * six\n"},
      {"job_7", std::nullopt},
      {"job_99", std::nullopt},
      {"job_0", std::nullopt},  // a comment line
      {"job_05", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"job_-1", std::nullopt},
  };
  // Compares the whole text, so a change to any other line would show as well. An id must match
  // letter for letter, which is why "job_05" and "5" remove nothing.
  for (const auto &row : rows) EXPECT_EQ(vt::deleteCronJob(text, row.id), row.want) << row.id;

  // The job below moves up a line, so takes the id of the one removed.
  auto after = vt::parseCrontab(*vt::deleteCronJob(text, "job_5"));
  // Must hold before after[0] is read.
  ASSERT_EQ(after.size(), 1u);
  expectJob(after[0], {"job_5", "6", "*", "*", "*", "*", "six", true, "6 * * * * six"}, "renumbered");
}

TEST(ToggleCronJob, AtTheFirstNonBlankCharacter) {
  struct Row {
    const char *name, *text, *id;
    const char *want;  // nullptr: no job to toggle
    // False only where the hash is followed by a tab. "#\t0 ..." becomes "\t0 ...", and the second
    // toggle puts the hash in front of the "0", giving "\t#0 ...", which is not the text it
    // started from.
    bool twiceIsNoChange = true;
  } rows[] = {
      {"enabled job", "x\n0 * * * * run\n", "job_1", "x\n#0 * * * * run\n"},
      {"disabled job", "#0 * * * * run\n", "job_0", "0 * * * * run\n"},
      {"disabled job with a tab after the hash", "#\t0 * * * * run\n", "job_0", "\t0 * * * * run\n", false},
      {"indented job", "  0 * * * * run\n", "job_0", "  #0 * * * * run\n"},
      {"indented disabled job", "\t#0 * * * * run\n", "job_0", "\t0 * * * * run\n"},
      {"rest of the line kept", "#0  1 * * *   a  b \r\n", "job_0", "0  1 * * *   a  b \r\n"},
      {"no final line feed", "0 * * * * run", "job_0", "#0 * * * * run"},
      {"a comment is no job", "# 0 * * * * comment\n", "job_0", nullptr},
      {"no line of that number", "0 * * * * run\n", "job_1", nullptr},
  };
  // The row ending in " \r\n" shows that the edit works on the full line and not on the trimmed
  // Raw: the blank and the carriage return are still there afterwards. In the indented rows the
  // hash goes in or out behind the indent, which itself stays.
  for (const auto &row : rows) {
    auto once = vt::toggleCronJob(row.text, row.id);
    // A null `want` means the call must find no job, so there is nothing to toggle a second time.
    if (!row.want) {
      EXPECT_EQ(once, std::nullopt) << row.name;
      continue;
    }
    ASSERT_TRUE(once.has_value()) << row.name;
    EXPECT_EQ(*once, row.want) << row.name;
    // The job keeps its line, so its id; a second toggle gives the text back.
    auto twice = vt::toggleCronJob(*once, row.id);
    // Toggling neither adds nor removes a line, so the same id has to find the job again; that
    // fails if the changed line no longer reads as a job.
    ASSERT_TRUE(twice.has_value()) << row.name;
    if (row.twiceIsNoChange) {
      EXPECT_EQ(*twice, row.text) << row.name;
    }
  }
}

TEST(ParseCronRequest, DecodesOrSaysWhy) {
  // Two fields are enough here: a text member and the flag, each once given and once absent.
  struct WantJob {
    const char *hour;
    bool enabled;
  };
  struct Row {
    const char *name;
    std::string body;
    bool decodes;
    // The defaults let a row that must fail end after `false`.
    const char *action = "", *id = "";
    std::vector<WantJob> jobs = {};
  } rows[] = {
      {"keys in any case, unknown members ignored, enabled absent",
       R"({"ACTION":"add","jobs":[{"minute":"0","Hour":"1","day":"*","month":"*","weekday":"*","command":"x","enabled":true,"other":1},{"command":"ignored"}]})",
       true,
       "add",
       "",
       {{"1", true}, {"", false}}},
      {"an id, jobs null", R"({"action":"toggle","id":"job_3","jobs":null})", true, "toggle", "job_3", {}},
      {"empty", "", false},
      {"not JSON", "not json", false},
      {"an array", "[]", false},
      {"action a number", R"({"action":1})", false},
      {"id a number", R"({"id":3})", false},
      {"jobs an object", R"({"jobs":{}})", false},
      {"a job a string", R"({"jobs":["x"]})", false},
      {"enabled a string", R"({"jobs":[{"enabled":"yes"}]})", false},
      {"minute a number", R"({"jobs":[{"minute":0}]})", false},
  };
  // In the first row "ACTION" and "Hour" are found in spite of their case and "other" is passed
  // over. The second job there has only a command, so its hour is "" and it is disabled.
  for (const auto &row : rows) {
    auto request = vt::parseCronRequest(row.body);
    // Only the failure itself is checked for these rows, not the wording of the error.
    if (!row.decodes) {
      EXPECT_FALSE(request.has_value()) << row.name << ": " << row.body;
      continue;
    }
    // The message is built only when the assertion fails, so error() is not called on a request
    // that decoded.
    ASSERT_TRUE(request.has_value()) << row.name << ": " << request.error();
    EXPECT_EQ(request->Action, row.action) << row.name;
    EXPECT_EQ(request->ID, row.id) << row.name;
    // The loop below indexes both lists, so the counts must agree first.
    ASSERT_EQ(request->Jobs.size(), row.jobs.size()) << row.name;
    for (std::size_t i = 0; i < row.jobs.size(); ++i) {
      EXPECT_EQ(request->Jobs[i].Hour, row.jobs[i].hour) << row.name << " #" << i;
      EXPECT_EQ(request->Jobs[i].Enabled, row.jobs[i].enabled) << row.name << " #" << i;
    }
  }
}

TEST(CronJobProblem, LineBreaksAndNulBytesInAnyField) {
  const char *kLineBreak = "Invalid job: fields may not contain line breaks";
  struct Row {
    const char *name;
    // A pointer to member, so that one loop can put a bad value into whichever field the row
    // names.
    std::string vt::CronJob::*field;
    // A std::string and not a `const char *`, since the NUL row needs its length given: "run\0it"
    // is 6 bytes, and without the 6 it would end after "run".
    std::string value;
    std::optional<std::string> problem;
  } rows[] = {
      {"a tab in the command", &vt::CronJob::Command, "run\tit", std::nullopt},
      {"a line feed in the minute", &vt::CronJob::Minute, "*\n* * * * evil", kLineBreak},
      {"a carriage return in the minute", &vt::CronJob::Minute, "a\rb", kLineBreak},
      {"a line feed in the weekday", &vt::CronJob::Weekday, "*\n* * * * evil", kLineBreak},
      {"a carriage return in the weekday", &vt::CronJob::Weekday, "a\rb", kLineBreak},
      {"a line feed in the command", &vt::CronJob::Command, "*\n* * * * evil", kLineBreak},
      {"a carriage return in the command", &vt::CronJob::Command, "a\rb", kLineBreak},
      {"a NUL byte in the command", &vt::CronJob::Command, std::string("run\0it", 6),
       "Invalid job: fields may not contain NUL bytes"},
  };
  for (const auto &row : rows) {
    // Built anew for each row, so a bad value doesn't carry over to the next. The default command
    // holds a tab, which must not count as a problem.
    vt::CronJob j = job("*", "*", "*", "*", "*", "run\tit");
    j.*row.field = row.value;
    EXPECT_EQ(vt::cronJobProblem(j), row.problem) << row.name;
  }
}

TEST(CronScheduleProblem, TheFormsCronTakesAndTheFieldThatIsNot) {
  struct Row {
    // A refused row has one bad field, so the field named in the message tells which check refused
    // it.
    vt::CronJob job;
    const char *field;  // nullptr: accepted
  } rows[] = {
      {job("*", "*", "*", "*", "*"), nullptr},
      {job("0", "0", "1", "1", "0"), nullptr},
      {job("59", "23", "31", "12", "7"), nullptr},
      {job("*/5", "9-17", "1,15", "jan-mar", "mon-fri"), nullptr},
      {job("0,30", "*/2", "1-31/2", "JAN,Jul,dec", "SUN"), nullptr},
      {job("05", "00", "01", "1-12/3", "0-6/2"), nullptr},
      {job("@reboot", "", "", "", ""), nullptr},
      {job("@daily", "*", "*", "*", "*"), nullptr},
      {job("@hourly", "", "*", "", ""), nullptr},
      {job("99", "*", "*", "*", "*"), "minute"},
      {job("PATH=/tmp/evil:/usr/bin", "*", "*", "*", "*"), "minute"},
      {job("", "*", "*", "*", "*"), "minute"},
      {job("-1", "*", "*", "*", "*"), "minute"},
      {job("*/0", "*", "*", "*", "*"), "minute"},
      {job("5/10", "*", "*", "*", "*"), "minute"},
      {job("1,", "*", "*", "*", "*"), "minute"},
      {job("1-", "*", "*", "*", "*"), "minute"},
      {job("30-10", "*", "*", "*", "*"), "minute"},
      {job("0 0", "*", "*", "*", "*"), "minute"},
      {job("@sometimes", "", "", "", ""), "minute"},
      {job("@daily", "0", "", "", ""), "hour"},
      {job("@reboot", "", "", "", "1"), "weekday"},
      {job("0", "24", "*", "*", "*"), "hour"},
      {job("0", "*", "0", "*", "*"), "day"},
      {job("0", "*", "32", "*", "*"), "day"},
      {job("0", "*", "mon", "*", "*"), "day"},
      {job("0", "*", "*", "13", "*"), "month"},
      {job("0", "*", "*", "january", "*"), "month"},
      {job("0", "*", "*", "*", "8"), "weekday"},
      {job("0", "*", "*", "*", "jan"), "weekday"},
      {job("0", "*", "*", "*", "*/mon"), "weekday"},
      {job("0", "*", "*", "*", "*", ""), "command"},
      {job("0", "*", "*", "*", "*", "   "), "command"},
  };
  // The refused minutes each break a different rule: "5/10" puts a step on a single value, "30-10"
  // runs backwards, "-1" has no lower end, "1," ends in an empty item. "january" fails because a
  // name has exactly three letters, and "mon" as a day because that field has no names.
  for (const auto &row : rows) {
    auto problem = vt::cronScheduleProblem(row.job);
    // Only a label for the messages; nothing is checked on it. It leaves out the last four fields
    // of an "@" job.
    std::string what = vt::buildCronEntry(row.job);
    if (!row.field) {
      EXPECT_FALSE(problem.has_value()) << what << ": " << problem.value_or("");
      continue;
    }
    ASSERT_TRUE(problem.has_value()) << what;
    // Looks at the start only, up to the field's name, because the rest depends on the value and
    // the field's hint.
    EXPECT_TRUE(problem->starts_with(std::string("Invalid ") + row.field + ": ")) << what << ": " << *problem;
  }
  // Compares one message in full, so that the value, the range and the examples in it are covered
  // too.
  EXPECT_EQ(*vt::cronScheduleProblem(job("99", "*", "*", "*", "*")),
            "Invalid minute: 99 (use 0-59, *, lists, ranges and steps such as 1,5 1-5 */10)");
}
