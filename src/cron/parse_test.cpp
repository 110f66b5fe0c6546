#include "cron/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("cron", name); }

}  // namespace

TEST(ParseCrontab, ReadsTheJobsOfARealCrontab) {
  // As `crontab -l` gave it back: settings, comments, an indented job, a
  // disabled one, @-forms and a schedule without a command.
  auto jobs = vt::parseCrontab(fixture("crontab_root.txt"));
  ASSERT_EQ(jobs.size(), 6u);

  EXPECT_EQ(jobs[0].ID, "job_6");
  EXPECT_EQ(jobs[0].Minute, "0");
  EXPECT_EQ(jobs[0].Hour, "3");
  EXPECT_EQ(jobs[0].Day, "*");
  EXPECT_EQ(jobs[0].Month, "*");
  EXPECT_EQ(jobs[0].Weekday, "*");
  EXPECT_EQ(jobs[0].Command, "/usr/local/bin/backup.sh --all  >/var/log/backup.log 2>&1");
  EXPECT_TRUE(jobs[0].Enabled);
  EXPECT_EQ(jobs[0].Comment, "");
  EXPECT_EQ(jobs[0].Raw, "0 3 * * * /usr/local/bin/backup.sh --all  >/var/log/backup.log 2>&1");

  EXPECT_EQ(jobs[1].ID, "job_7");
  EXPECT_EQ(jobs[1].Minute, "*/5");
  EXPECT_FALSE(jobs[1].Enabled);
  EXPECT_EQ(jobs[1].Raw, "#*/5 * * * * /usr/bin/php /var/www/site/artisan schedule:run");

  EXPECT_EQ(jobs[2].ID, "job_9");
  EXPECT_EQ(jobs[2].Weekday, "1");
  EXPECT_EQ(jobs[2].Command, "/usr/sbin/logrotate /etc/logrotate.conf");
  EXPECT_EQ(jobs[2].Raw, "15\t2\t*\t*\t1\t/usr/sbin/logrotate /etc/logrotate.conf");
  EXPECT_TRUE(jobs[2].Enabled);

  // An @-form: the word as written, the other four fields empty.
  EXPECT_EQ(jobs[3].ID, "job_10");
  EXPECT_EQ(jobs[3].Minute, "@reboot");
  EXPECT_EQ(jobs[3].Hour, "");
  EXPECT_EQ(jobs[3].Weekday, "");
  EXPECT_EQ(jobs[3].Command, "/usr/local/bin/on-boot.sh");
  EXPECT_EQ(jobs[3].Raw, "@reboot /usr/local/bin/on-boot.sh");
  EXPECT_TRUE(jobs[3].Enabled);

  // A comment without a space after the hash and of seven words or more.
  EXPECT_EQ(jobs[4].ID, "job_11");
  EXPECT_EQ(jobs[4].Minute, "this");
  EXPECT_EQ(jobs[4].Command, "seven words in it");
  EXPECT_FALSE(jobs[4].Enabled);

  EXPECT_EQ(jobs[5].ID, "job_13");
  EXPECT_EQ(jobs[5].Minute, "@daily");
  EXPECT_EQ(jobs[5].Command, "/usr/bin/true");
}

TEST(ParseCrontabEnvironment, TheSettingsCronAppliesToTheJobsBelow) {
  auto settings = vt::parseCrontabEnvironment(fixture("crontab_root.txt"));
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_EQ(settings[0].Name, "SHELL");
  EXPECT_EQ(settings[0].Value, "/bin/bash");
  EXPECT_EQ(settings[1].Raw, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(settings[2].Value, "admin@example.com");
  EXPECT_EQ(settings[3].Name, "HOME");

  // What a minute field of "PATH=/tmp/evil:/usr/bin" once wrote: a setting, not a job.
  std::string text = "PATH=/tmp/evil:/usr/bin * * * * /bin/true\n  FOO = two words\n\"A B\"='x'\n#OFF=1\n5 * * * * X=1 run\n";
  settings = vt::parseCrontabEnvironment(text);
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].Name, "PATH");
  EXPECT_EQ(settings[0].Value, "/tmp/evil:/usr/bin * * * * /bin/true");
  EXPECT_EQ(settings[1].Name, "FOO");
  EXPECT_EQ(settings[1].Value, "two words");
  EXPECT_EQ(settings[1].Raw, "FOO = two words");
  EXPECT_EQ(settings[2].Name, "A B");
  EXPECT_EQ(settings[2].Value, "'x'");
  auto jobs = vt::parseCrontab(text);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Command, "X=1 run");
}

TEST(ParseCrontab, LinesOnTheirOwnTerms) {
  struct Row {
    const char *name, *text;
    std::size_t count;
    const char *id, *minute, *command;
    bool enabled;
  } rows[] = {
      {"only comments, blank lines and settings", "# a\n\nSHELL=/bin/sh\nPATH=/bin\nMAILTO=\nHOME=/\n", 0, "", "", "", false},
      {"MAILTO, a blank line, a job", "MAILTO=x\n\n5 4 * * * run  this\n", 1, "job_2", "5", "run  this", true},
      {"hash straight before the minute", "#5 4 * * * run\n", 1, "job_0", "5", "run", false},
      {"hash and tabs before the minute", "#\t\t5 4 * * * run\n", 1, "job_0", "5", "run", false},
      {"hash and a space: a comment", "# 5 4 * * * run\n", 0, "", "", "", false},
      {"five fields and no command", "5 4 * * *\n", 0, "", "", "", false},
      {"five fields and a blank", "5 4 * * * \n", 0, "", "", "", false},
      {"fields apart by tabs and runs of spaces", "5\t4  *   * *\trun a  b\n", 1, "job_0", "5", "run a  b", true},
      {"indented job", "   5 4 * * * run\n", 1, "job_0", "5", "run", true},
      {"carriage return at the end", "5 4 * * * run\r\n", 1, "job_0", "5", "run", true},
      {"bytes that are not UTF-8", "5 4 * * * echo \xff\xfe\n", 1, "job_0", "5", "echo \xff\xfe", true},
      {"no final line feed", "x\n5 4 * * * run", 1, "job_1", "5", "run", true},
      {"any setting, however long", "FOO=a b c d e f g\n", 0, "", "", "", false},
      {"a setting commented out is no disabled job", "#FOO=a b c d e f g\n", 0, "", "", "", false},
      {"an @-form", "@hourly  run  it\n", 1, "job_0", "@hourly", "run  it", true},
      {"a disabled @-form", "#@weekly run\n", 1, "job_0", "@weekly", "run", false},
      {"an @ word cron does not know", "@sometimes run\n", 0, "", "", "", false},
      {"empty text", "", 0, "", "", "", false},
  };
  for (const auto &row : rows) {
    auto jobs = vt::parseCrontab(row.text);
    ASSERT_EQ(jobs.size(), row.count) << row.name;
    if (row.count == 0) continue;
    EXPECT_EQ(jobs[0].ID, row.id) << row.name;
    EXPECT_EQ(jobs[0].Minute, row.minute) << row.name;
    EXPECT_EQ(jobs[0].Command, row.command) << row.name;
    EXPECT_EQ(jobs[0].Enabled, row.enabled) << row.name;
  }
}

TEST(BuildCronEntry, EnabledOrNotAndReadBackTheSame) {
  vt::CronJob job;
  job.Minute = "*/15";
  job.Hour = "2";
  job.Day = "1";
  job.Month = "*";
  job.Weekday = "0";
  job.Command = "/usr/bin/run  --twice";
  job.Enabled = true;
  EXPECT_EQ(vt::buildCronEntry(job), "*/15 2 1 * 0 /usr/bin/run  --twice");
  job.Enabled = false;
  EXPECT_EQ(vt::buildCronEntry(job), "#*/15 2 1 * 0 /usr/bin/run  --twice");

  auto back = vt::parseCrontab(vt::appendCronLine("", vt::buildCronEntry(job)));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].Enabled);
  EXPECT_EQ(back[0].Minute, "*/15");
  EXPECT_EQ(back[0].Command, "/usr/bin/run  --twice");

  // An @-form stands alone: the other four fields are not written.
  job.Minute = "@daily";
  job.Hour = "*";
  job.Enabled = true;
  EXPECT_EQ(vt::buildCronEntry(job), "@daily /usr/bin/run  --twice");
}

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
  const std::string text = "# 0\n# 1\n# 2\n# 3\n# 4\n5 * * * * five\n6 * * * * six\n";
  EXPECT_EQ(vt::deleteCronJob(text, "job_5"), "# 0\n# 1\n# 2\n# 3\n# 4\n6 * * * * six\n");
  auto after = vt::parseCrontab(*vt::deleteCronJob(text, "job_5"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID, "job_5");  // renumbered
  EXPECT_EQ(after[0].Command, "six");

  for (const char *id : {"job_7", "job_99", "job_0", "job_05", "5", "", "job_-1"})
    EXPECT_EQ(vt::deleteCronJob(text, id), std::nullopt) << id;
}

TEST(ToggleCronJob, AtTheFirstNonBlankCharacter) {
  struct Row {
    const char *name, *text, *id, *want;
    bool twiceIsNoChange;
  } rows[] = {
      {"enabled job", "x\n0 * * * * run\n", "job_1", "x\n#0 * * * * run\n", true},
      {"disabled job", "#0 * * * * run\n", "job_0", "0 * * * * run\n", true},
      {"disabled job with a tab after the hash", "#\t0 * * * * run\n", "job_0", "\t0 * * * * run\n", false},
      {"indented job", "  0 * * * * run\n", "job_0", "  #0 * * * * run\n", true},
      {"indented disabled job", "\t#0 * * * * run\n", "job_0", "\t0 * * * * run\n", true},
      {"rest of the line kept", "#0  1 * * *   a  b \r\n", "job_0", "0  1 * * *   a  b \r\n", true},
      {"no final line feed", "0 * * * * run", "job_0", "#0 * * * * run", true},
  };
  for (const auto &row : rows) {
    auto once = vt::toggleCronJob(row.text, row.id);
    ASSERT_TRUE(once.has_value()) << row.name;
    EXPECT_EQ(*once, row.want) << row.name;
    // The job keeps its line, so its id; a second toggle gives the text back.
    auto twice = vt::toggleCronJob(*once, row.id);
    ASSERT_TRUE(twice.has_value()) << row.name;
    if (row.twiceIsNoChange) {
      EXPECT_EQ(*twice, row.text) << row.name;
    }
  }
  EXPECT_EQ(vt::toggleCronJob("# 0 * * * * comment\n", "job_0"), std::nullopt);
  EXPECT_EQ(vt::toggleCronJob("0 * * * * run\n", "job_1"), std::nullopt);
}

TEST(ParseCronRequest, DecodesOrSaysWhy) {
  auto add = vt::parseCronRequest(
      R"({"ACTION":"add","jobs":[{"minute":"0","Hour":"1","day":"*","month":"*","weekday":"*","command":"x","enabled":true,"other":1},{"command":"ignored"}]})");
  ASSERT_TRUE(add.has_value()) << add.error();
  EXPECT_EQ(add->Action, "add");
  ASSERT_EQ(add->Jobs.size(), 2u);
  EXPECT_EQ(add->Jobs[0].Hour, "1");
  EXPECT_TRUE(add->Jobs[0].Enabled);
  EXPECT_FALSE(add->Jobs[1].Enabled);  // absent

  auto toggle = vt::parseCronRequest(R"({"action":"toggle","id":"job_3","jobs":null})");
  ASSERT_TRUE(toggle.has_value());
  EXPECT_EQ(toggle->ID, "job_3");
  EXPECT_TRUE(toggle->Jobs.empty());

  for (const char *bad : {"", "not json", "[]", R"({"action":1})", R"({"id":3})", R"({"jobs":{}})",
                          R"({"jobs":["x"]})", R"({"jobs":[{"enabled":"yes"}]})", R"({"jobs":[{"minute":0}]})"})
    EXPECT_FALSE(vt::parseCronRequest(bad).has_value()) << bad;
}

TEST(CronJobProblem, LineBreaksAndNulBytesInAnyField) {
  vt::CronJob job;
  job.Minute = job.Hour = job.Day = job.Month = job.Weekday = "*";
  job.Command = "run\tit";
  EXPECT_EQ(vt::cronJobProblem(job), std::nullopt);
  for (auto field : {&vt::CronJob::Minute, &vt::CronJob::Weekday, &vt::CronJob::Command}) {
    for (const char *bad : {"*\n* * * * evil", "a\rb"}) {
      vt::CronJob broken = job;
      broken.*field = bad;
      EXPECT_EQ(vt::cronJobProblem(broken), "Invalid job: fields may not contain line breaks") << bad;
    }
  }
  job.Command = std::string("run\0it", 6);
  EXPECT_EQ(vt::cronJobProblem(job), "Invalid job: fields may not contain NUL bytes");
}

TEST(CronScheduleProblem, TheFormsCronTakesAndTheFieldThatIsNot) {
  auto job = [](const char *m, const char *h, const char *d, const char *mo, const char *w, const char *cmd = "run") {
    vt::CronJob j;
    j.Minute = m, j.Hour = h, j.Day = d, j.Month = mo, j.Weekday = w, j.Command = cmd;
    return j;
  };
  struct Row {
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
  for (const auto &row : rows) {
    auto problem = vt::cronScheduleProblem(row.job);
    std::string what = vt::buildCronEntry(row.job);
    if (!row.field) {
      EXPECT_FALSE(problem.has_value()) << what << ": " << problem.value_or("");
      continue;
    }
    ASSERT_TRUE(problem.has_value()) << what;
    EXPECT_TRUE(problem->starts_with(std::string("Invalid ") + row.field + ": ")) << what << ": " << *problem;
  }
  EXPECT_EQ(*vt::cronScheduleProblem(job("99", "*", "*", "*", "*")),
            "Invalid minute: 99 (use 0-59, *, lists, ranges and steps such as 1,5 1-5 */10)");
}
