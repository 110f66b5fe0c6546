/*
 * Checks the playbook writers, the event parser and the run tracker against tables of expected
 * rows. Generated YAML is mostly not compared as text: readBack turns it into JSON through PyYAML,
 * and expectField looks up single members by pointer, so the layout may change as long as the
 * meaning stays. The event tests feed jsonl lines through parseFleetEvent into a RunTracker and
 * compare what it holds for each host. One test runs the real ansible-playbook and skips itself
 * outside the sandbox or where the tool is not installed.
 */
#include "fleet/playbook.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/panel/test_support.h"
#include "core/system/process.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("fleet", name); }

// What PyYAML (Ansible's reader) makes of the text, as JSON: a text tagged
// !unsafe as the text itself, or with `tagged` as {"!unsafe": text}.
vt::Json readBack(const std::string &yaml, bool tagged = false) {
  vt::SpawnOptions options;
  // The loader is a subclass so that !unsafe can be registered on it: PyYAML's SafeLoader raises
  // an error on a tag it has no constructor for. The document travels on standard input, so it
  // needs no quoting inside the Python source.
  options.args = {"/usr/bin/python3", "-c",
                  std::string("import sys, json, yaml\n"
                              "class L(yaml.SafeLoader): pass\n"
                              "L.add_constructor('!unsafe', lambda l, n: ") +
                      (tagged ? "{'!unsafe': l.construct_scalar(n)}" : "l.construct_scalar(n)") +
                      ")\nprint(json.dumps(yaml.load(sys.stdin.read(), Loader=L)))"};
  options.input = yaml;
  auto result = vt::runProcess(options);
  // A document PyYAML refuses makes Python exit non-zero and comes back as JSON null, which fails
  // the comparisons instead of throwing here.
  if (!result || result->exitCode != 0) return nullptr;
  return vt::parseJson(result->out);
}

// A member of a document, found by its JSON pointer.
enum class Is {
  Equal,    // to the value
  Holding,  // a string holding the value
  Set,      // present and not null
  Absent,
};
// `value` is read for Equal and Holding only, and Holding needs it to be a string; Set and Absent
// leave it null.
struct Field {
  const char *path;
  Is is;
  vt::Json value = nullptr;
};

void expectField(const vt::Json &doc, const Field &f, std::string_view name = {}) {
  // A pointer splits on slashes only, so in "/tasks/0/ansible.builtin.copy/dest" the dotted module
  // name is one key and 0 indexes the task list.
  const vt::Json::json_pointer at(f.path);
  if (f.is == Is::Absent) {
    EXPECT_FALSE(doc.contains(at)) << name << " " << f.path;
    return;
  }
  // This must come before at(), which throws on a missing member. A failed ASSERT leaves this
  // helper only, so the caller goes on with its next field.
  ASSERT_TRUE(doc.contains(at)) << name << " " << f.path;
  const vt::Json &member = doc.at(at);
  switch (f.is) {
    case Is::Equal: EXPECT_EQ(member, f.value) << name << " " << f.path; break;
    case Is::Holding:
      // get<std::string>() throws on any other JSON type, so the type is asserted first and a
      // mismatch is reported as a plain failure.
      ASSERT_TRUE(member.is_string()) << name << " " << f.path;
      EXPECT_NE(member.get<std::string>().find(f.value.get<std::string>()), std::string::npos)
          << name << " " << f.path << ": " << member;
      break;
    case Is::Set: EXPECT_FALSE(member.is_null()) << name << " " << f.path; break;
    // Already handled by the early return; the case keeps the switch complete over the enum.
    case Is::Absent: break;
  }
}

struct WantEvent {
  vt::FleetEvent::Kind kind;
  // Compared with std::string members, so "no task" or "no host" is written "" and not a null
  // pointer.
  const char *task, *host;
  // Only the members listed here are checked; a result may hold others.
  std::vector<Field> result = {};
};

void expectEvent(const vt::FleetEvent &e, const WantEvent &w, std::string_view name = {}) {
  EXPECT_EQ(e.kind, w.kind) << name;
  EXPECT_EQ(e.Task, w.task) << name;
  EXPECT_EQ(e.Host, w.host) << name;
  for (const auto &f : w.result) expectField(e.Result, f, name);
}

// The message is compared whole, so a row that leaves it out asserts that the outcome has an empty
// one.
struct WantOutcome {
  const char *host, *status;
  int batch;
  const char *message = "";
};

void expectOutcome(const vt::HostOutcome &o, const WantOutcome &w, std::string_view name = {}) {
  EXPECT_EQ(o.Host, w.host) << name;
  EXPECT_EQ(o.Status, w.status) << name << " " << w.host;
  EXPECT_EQ(o.Batch, w.batch) << name << " " << w.host;
  EXPECT_EQ(o.Message, w.message) << name << " " << w.host;
}

}  // namespace

TEST(FleetYaml, AnsiblesReaderGetsBackEveryValue) {
  // Each entry is a text or shape that careless YAML would change. Unquoted, YAML 1.1 reads no as
  // false and 0755 as octal 493. A literal block must keep the exact number of final line feeds
  // and must not take a first line's own spaces for its indentation. Carriage returns and control
  // characters do not survive such a block, and the key holding a quote and a colon shows that
  // keys need quoting as well.
  vt::Json value = {
      {"plain", "text"},
      {"yes", "no"},
      {"number-like", "0755"},
      {"n", 3},
      {"flag", true},
      {"nothing", nullptr},
      {"empty", vt::Json::object()},
      {"list", {"a", 1, vt::Json::array(), vt::Json{{"k", "v"}, {"m", {1, 2}}}, {"x", "y"}}},
      {"file", "server {\n\tlisten 80;\n    root /var/www;\n}\n"},
      {"no_newline", "line one\nline two"},
      {"trailing", "a\n\n\n"},
      {"leading_space", "  indented\nfirst"},
      {"blank_line_with_spaces", "a\n   \nb\n"},
      {"tricky", "key: value # not a comment\n- not a list\n{{ not jinja? }}\n"},
      {"quote\"key: x", "ctrl \x01 \r\n tab\t\"q\" \\ é"},
      {"*alias", "&anchor !tag %x @y `z"},
  };
  auto text = vt::yamlText(value);
  // The expected value also goes through dump and parse, so both sides are built by the same JSON
  // parser.
  EXPECT_EQ(readBack(text), vt::parseJson(value.dump())) << text;
}

TEST(FleetPlaybooks, ActionsAreWellFormedAndBatchedWhereAHostMayGoDown) {
  // Builds the playbook for one row: `more` fills in the fields that only some tasks use, and an
  // empty function is skipped because calling it would throw.
  auto run = [](vt::FleetTask task, std::string serial = "25%", std::function<void(vt::FleetRun &)> more = {}) {
    vt::FleetRun r;
    r.Task = task;
    r.Serial = serial;
    if (more) more(r);
    return vt::actionPlaybook(r);
  };
  struct Row {
    const char *name;
    std::string playbook;
    std::vector<Field> play;
  } rows[] = {
      {"upgrade in batches",
       run(vt::FleetTask::Upgrade),
       {{"/serial", Is::Equal, "25%"}, {"/max_fail_percentage", Is::Equal, 0}, {"/hosts", Is::Equal, "all"}}},
      {"security upgrades only",
       run(vt::FleetTask::UpgradeSecurity, "2"),
       {{"/tasks/0/ansible.builtin.shell", Is::Holding, "--only-upgrade"}}},
      {"restart: every host at once, the unit after --",
       run(vt::FleetTask::RestartService, "25%", [](vt::FleetRun &r) { r.Unit = "nginx.service"; }),
       {{"/serial", Is::Absent},
        {"/tasks/0/ansible.builtin.command/argv", Is::Equal,
         vt::parseJson(R"(["systemctl","restart","--","nginx.service"])")}}},
      {"script: its path quoted, its environment",
       run(vt::FleetTask::Script, "25%",
           [](vt::FleetRun &r) {
             // The apostrophe tests shell quoting: the quoted text is closed, an escaped quote
             // added and the quotes opened again, so it's becomes 'it'\''s' in the expected
             // command.
             r.ScriptPath = "/opt/scripts/it's here/main.sh";
             r.ScriptExecutable = "bash";
             // The row expects PORT back as the string "8080"; a value written without quotes
             // would be read as a number and fail the comparison.
             r.Environment = {{"PORT", "8080"}, {"NAME", "a b"}};
           }),
       {{"/tasks/0/ansible.builtin.script/cmd", Is::Equal, "'/opt/scripts/it'\\''s here/main.sh'"},
        {"/tasks/0/environment/PORT", Is::Equal, "8080"}}},
      {"reboot: one host at a time, when a reboot is required",
       run(vt::FleetTask::Reboot, "1"),
       {{"/serial", Is::Equal, "1"}, {"/tasks/1/when", Is::Equal, "fleet_rr.stat.exists"}}},
      {"the connection check", vt::checkPlaybook(), {{"/tasks/0/ansible.builtin.raw", Is::Set}}},
  };
  for (const auto &row : rows) {
    // A playbook is a list of plays, so [0] takes the first one and the pointers in the rows start
    // inside it.
    auto play = readBack(row.playbook)[0];
    for (const auto &f : row.play) expectField(play, f, row.name);
  }
  // What the user typed is never a template for Ansible.
  vt::FleetRun typed;
  typed.Task = vt::FleetTask::Script;
  typed.ScriptPath = "/s.sh";
  typed.Environment = {{"P", "{{ lookup('pipe', 'id') }}"}};
  // Read with `tagged`, a value that lost its !unsafe tag comes back as a bare string and does not
  // equal this object; the default reading would hide the difference.
  EXPECT_EQ(readBack(vt::actionPlaybook(typed), true)[0]["tasks"][0]["environment"]["P"],
            vt::Json({{"!unsafe", "{{ lookup('pipe', 'id') }}"}}));

  // A count starts at 1 and a percentage runs from 1 to 100; signs, fractions, inner spaces and a
  // lone % are refused.
  struct Serial {
    const char *serial;
    bool valid;
  } serials[] = {
      {"25%", true}, {"1", true},     {"100%", true}, {"50", true},   {"", false},  {"0", false},
      {"0%", false}, {"101%", false}, {"-1", false},  {"1.5", false}, {"%", false}, {"25 %", false},
  };
  for (const auto &s : serials) EXPECT_EQ(vt::isValidSerial(s.serial), s.valid) << s.serial;

  // An unknown name gives no task at all, not a default one.
  struct Name {
    const char *name;
    std::optional<vt::FleetTask> task;
  } names[] = {
      {"upgrade-security", vt::FleetTask::UpgradeSecurity},
      {"rm", std::nullopt},
  };
  for (const auto &n : names) EXPECT_EQ(vt::fleetTaskFromName(n.name), n.task) << n.name;
}

// The real Ansible, on this machine over its local connection: a parameter
// holding template text reaches the script as typed, and nothing of it runs here.
TEST(FleetPlaybooks, TemplateTextInAParameterReachesTheScriptAsTyped) {
  // The playbook really executes a script on the machine running the test, so this takes an
  // explicit opt-in and is otherwise skipped, not failed.
  if (!std::getenv("VT_SANDBOX")) GTEST_SKIP() << "runs a playbook: inside tests/sandbox/run only";
  if (!vt::findExecutable("ansible-playbook")) GTEST_SKIP() << "ansible-playbook is not installed";
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dirTemplate[] = "/tmp/vt-unsafe-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string script = dir + "/show.sh";
  // printf '%s' with the parameter in double quotes writes it unchanged and adds no line feed,
  // which the exact comparisons below depend on. The stream is a temporary, closed at the end of
  // the statement, so the script is complete on disk before it is used.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$P1\" > " << dir << "/p1\nprintf '%s' \"$P2\" > " << dir
                        << "/p2\n";
  vt::FleetRun run;
  run.Task = vt::FleetTask::Script;
  run.ScriptPath = script;
  run.ScriptExecutable = "sh";
  // Were this template evaluated, its command would create the file `ran`, which is looked for
  // after the run.
  std::string p1 = "{{ lookup('pipe', 'id -un > " + dir + "/ran') }}";
  // Mixes a Jinja statement, expression and comment with a shell variable and backquotes, so
  // expansion by either the template engine or a shell would alter the text.
  std::string p2 = "{% for x in [1] %}{{ x }}{% endfor %} {# c #} $HOME `id`";
  run.Environment = {{"P1", p1}, {"P2", p2}};
  std::ofstream(dir + "/play.yml") << vt::actionPlaybook(run);
  vt::SpawnOptions options;
  // The comma after localhost makes -i take a list of hosts instead of the path of an inventory
  // file.
  options.args = {"ansible-playbook", "-i", "localhost,", "-c", "local", dir + "/play.yml"};
  options.mergeOutput = true;
  options.newSession = true;
  options.timeLimit = std::chrono::seconds(120);
  auto result = vt::runProcess(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 0) << result->out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran")) << "the lookup ran on the controller";
  auto read = [](const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir + "/p1"), p1);
  EXPECT_EQ(read(dir + "/p2"), p2);
  // The checks on the run's effects are EXPECTs, so the folder is removed even when one of them
  // fails.
  std::filesystem::remove_all(dir);
}

TEST(FleetEvents, ResultsOfARunWithAFailedTask) {
  std::vector<vt::FleetEvent> events;
  vt::forEachLine(fixture("failed_second_task.jsonl"), [&](std::string_view line) {
    // Lines that are not events give nullopt and are dropped, so the indexes below count events,
    // not lines of the fixture.
    if (auto e = vt::parseFleetEvent(line)) events.push_back(*e);
  });
  WantEvent want[] = {
      {vt::FleetEvent::PlayStart, "", ""},
      {vt::FleetEvent::TaskStart, "probe", ""},
      {vt::FleetEvent::Ok, "probe", "me", {{"/stdout", Is::Equal, "hi\n"}}},
      {vt::FleetEvent::TaskStart, "second", ""},
      {vt::FleetEvent::Failed, "second", "me"},
      {vt::FleetEvent::Stats, "", "", {{"/me/failures", Is::Equal, 1}}},
  };
  // Asserted before the loop, since a shorter list would be indexed past its end.
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectEvent(events[i], want[i], "event " + std::to_string(i));
  // Event 4 is the Failed row above. The exit status goes on a line of its own after the tool's
  // message.
  EXPECT_EQ(vt::resultMessage(events[4].Result), "[Errno 2] No such file or directory: b'False'\nexit status 2");
  EXPECT_FALSE(vt::parseFleetEvent("[WARNING]: something"));

  // The host "me" passes the first task and fails the second, and the failure is what stays. The
  // host "dead" is in none of the expected events, so it keeps batch 0 and the "not run" message.
  vt::RunTracker tracker({"me", "dead"});
  for (const auto &e : events) tracker.add(e);
  auto outcomes = tracker.outcomes();
  WantOutcome wantOutcomes[] = {
      {"me", "failed", 1, "[Errno 2] No such file or directory: b'False'\nexit status 2"},
      {"dead", "not run", 0, "not run: an earlier batch failed"},
  };
  ASSERT_EQ(outcomes.size(), std::size(wantOutcomes));
  for (std::size_t i = 0; i < std::size(wantOutcomes); ++i) expectOutcome(outcomes[i], wantOutcomes[i]);
}

TEST(FleetEvents, BatchesCountedByTheFirstTaskStartingAgain) {
  // Builds one callback line. With host "a", id "1" and extra "changed":true the hosts part is
  // {"a":{"changed":true}}; an empty host leaves it {}. Each task is named "t", so only the id can
  // tell two tasks apart.
  auto line = [](const char *event, const char *host, const char *id, const char *extra = "") {
    return std::string(R"({"_event":")") + event + R"(","hosts":{)" +
           (host[0] ? std::string("\"") + host + "\":{" + extra + "}" : "") + R"(},"task":{"id":")" + id +
           R"(","name":"t"}})";
  };
  vt::RunTracker tracker({"a", "b", "c"});
  // Task 1 starts and opens batch 1, task 2 starts within it, then task 1 starts again and opens
  // batch 2, where b is unreachable. Host a changed in task 1 and was skipped in task 2: the later
  // skip must not replace "changed". Each line has to parse, as the optional is dereferenced
  // unchecked.
  for (const auto &l :
       {line("v2_playbook_on_task_start", "", "1"), line("v2_runner_on_ok", "a", "1", R"("changed":true)"),
        line("v2_playbook_on_task_start", "", "2"), line("v2_runner_on_skipped", "a", "2"),
        line("v2_playbook_on_task_start", "", "1"),
        line("v2_runner_on_unreachable", "b", "1", R"("msg":"ssh: No route to host")")})
    tracker.add(*vt::parseFleetEvent(l));
  WantOutcome want[] = {
      {"a", "changed", 1},
      {"b", "unreachable", 2, "ssh: No route to host"},
      {"c", "not run", 0, "not run: an earlier batch failed"},
  };
  auto outcomes = tracker.outcomes();
  ASSERT_EQ(outcomes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectOutcome(outcomes[i], want[i]);
  EXPECT_EQ(tracker.batches(), 2);
}

TEST(FleetProfile, EveryPieceBecomesAnIdempotentTask) {
  // The tasks come in the order package, file, link, crontab, two firewall rules, ini setting: 7
  // in all, which the indexes in the rows rely on. ReloadNginx stays false here, yet the reload
  // handler is still expected.
  vt::ProfileInput every;
  every.Packages = {"nginx"};
  every.Files = {{"/etc/nginx/sites-available/a.test", "server {\n  listen 80;\n}\n", "0644"}};
  every.Links = {{"/etc/nginx/sites-enabled/a.test", "/etc/nginx/sites-available/a.test"}};
  every.Crontab = "0 3 * * * /usr/local/bin/backup\n";
  // One rule comes without the leading "ufw" and one with it; both must end up as a command
  // holding the word once.
  every.UfwRules = {"allow 22/tcp", "ufw allow 80/tcp comment 'web'"};
  every.Php = {{"/etc/php/8.4/fpm/php.ini", "PHP", "memory_limit", "512M"}};
  vt::ProfileInput acme;
  // Both files share one folder, so the row expects 3 tasks: a single directory task, then two
  // copies.
  acme.Files = {{"/etc/letsencrypt/live/a.test/fullchain.pem", "CERT", "0644"},
                {"/etc/letsencrypt/live/a.test/privkey.pem", "KEY", "0600"}};
  struct Row {
    const char *name;
    vt::ProfileInput in;
    // The exact number of tasks; an empty profile still makes one.
    std::size_t tasks;
    std::vector<Field> play;
  } rows[] = {
      {"every piece",
       every,
       7,
       {{"/tasks/0/changed_when", Is::Set},
        {"/tasks/1/ansible.builtin.copy/content", Is::Equal, "server {\n  listen 80;\n}\n"},
        {"/tasks/2/ansible.builtin.file/state", Is::Equal, "link"},
        {"/tasks/3/ansible.builtin.copy/dest", Is::Equal, "/var/spool/cron/crontabs/root"},
        {"/tasks/4/ansible.builtin.shell", Is::Equal, "ufw allow 22/tcp"},
        {"/tasks/5/ansible.builtin.shell", Is::Equal, "ufw allow 80/tcp comment 'web'"},
        {"/tasks/5/changed_when", Is::Equal, "'Skipping' not in fleet_ufw.stdout"},
        {"/tasks/6/community.general.ini_file/value", Is::Equal, "512M"},
        {"/handlers/0/name", Is::Equal, "reload nginx"}}},
      {"nothing", {}, 1, {}},
      // A certificate outside nginx's folders gets its folder made first (once).
      {"a certificate and its key",
       acme,
       3,
       {{"/tasks/0/ansible.builtin.file/path", Is::Equal, "/etc/letsencrypt/live/a.test"},
        {"/tasks/0/ansible.builtin.file/state", Is::Equal, "directory"},
        {"/tasks/1/ansible.builtin.copy/dest", Is::Equal, "/etc/letsencrypt/live/a.test/fullchain.pem"}}},
  };
  for (const auto &row : rows) {
    auto play = readBack(vt::profilePlaybook(row.in))[0];
    // Fields are found by task index, so a wrong count ends the test before misleading mismatches
    // pile up.
    ASSERT_EQ(play["tasks"].size(), row.tasks) << row.name;
    for (const auto &f : row.play) expectField(play, f, row.name);
  }
  // File contents, the crontab and ini values reach the hosts as data, never as templates.
  auto tagged = readBack(vt::profilePlaybook(every), true)[0]["tasks"];
  // Tasks 1, 3 and 6 are the site file, the crontab and the ini setting. contains() is false on a
  // plain string, so an untagged value fails here.
  for (auto [task, module, member] :
       {std::tuple{1, "ansible.builtin.copy", "content"}, std::tuple{3, "ansible.builtin.copy", "content"},
        std::tuple{6, "community.general.ini_file", "value"}})
    EXPECT_TRUE(tagged[task][module][member].contains("!unsafe")) << module << " " << member;
}

TEST(FleetProfile, TlsFilesOfASiteAndTheIniSettingsAnEditorChanged) {
  // Of the four certificate lines one path remains: the commented line is ignored, the repeat is
  // merged and the path starting with a variable is left out. The key loses its quotes.
  auto tls = vt::siteTlsFiles(
      "server {\n  listen 443 ssl;\n  ssl_certificate /etc/ssl/a.test/cert.pem;\n"
      "  ssl_certificate_key \"/etc/ssl/a.test/key.pem\";\n  # ssl_certificate /old.pem;\n"
      "  ssl_certificate /etc/ssl/a.test/cert.pem;\n  ssl_certificate $var.pem;\n}\n");
  EXPECT_EQ(tls.Certificates, std::vector<std::string>{"/etc/ssl/a.test/cert.pem"});
  EXPECT_EQ(tls.Keys, std::vector<std::string>{"/etc/ssl/a.test/key.pem"});

  // memory_limit counts because 128M became 512M, and upload_max_filesize does not because it
  // stayed 2M. date.timezone was only a comment before, so it counts as new, under the section it
  // stands in.
  auto changed = vt::changedIniSettings(
      "[PHP]\n; comment\nmemory_limit = 128M\nupload_max_filesize = 2M\n[Date]\n;date.timezone =\n",
      "[PHP]\n; comment\nmemory_limit = 512M\nupload_max_filesize = 2M\n[Date]\ndate.timezone = Europe/Paris\n",
      "/etc/php/8.4/fpm/php.ini");
  struct Want {
    const char *file, *section, *option, *value;
  } want[] = {
      {"/etc/php/8.4/fpm/php.ini", "PHP", "memory_limit", "512M"},
      {"/etc/php/8.4/fpm/php.ini", "Date", "date.timezone", "Europe/Paris"},
  };
  ASSERT_EQ(changed.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(changed[i].Option, want[i].option) << i;
    EXPECT_EQ(changed[i].File, want[i].file) << want[i].option;
    EXPECT_EQ(changed[i].Section, want[i].section) << want[i].option;
    EXPECT_EQ(changed[i].Value, want[i].value) << want[i].option;
  }
}
