#include "fleet/playbook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "core/process.h"
#include "core/test_support.h"
#include "core/text.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("fleet", name); }

// What PyYAML (Ansible's reader) makes of the text, as JSON: a text tagged
// !unsafe as the text itself, or with `tagged` as {"!unsafe": text}.
vt::Json readBack(const std::string &yaml, bool tagged = false) {
  vt::SpawnOptions options;
  options.args = {"/usr/bin/python3", "-c",
                  std::string("import sys, json, yaml\n"
                              "class L(yaml.SafeLoader): pass\n"
                              "L.add_constructor('!unsafe', lambda l, n: ") +
                      (tagged ? "{'!unsafe': l.construct_scalar(n)}" : "l.construct_scalar(n)") +
                      ")\nprint(json.dumps(yaml.load(sys.stdin.read(), Loader=L)))"};
  options.input = yaml;
  auto result = vt::runProcess(options);
  if (!result || result->exitCode != 0) return nullptr;
  return vt::parseJson(result->out);
}

}  // namespace

TEST(FleetYaml, AnsiblesReaderGetsBackEveryValue) {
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
  EXPECT_EQ(readBack(text), vt::parseJson(value.dump())) << text;
}

TEST(FleetPlaybooks, ActionsAreWellFormedAndBatchedWhereAHostMayGoDown) {
  auto pb = [](vt::FleetTask task, std::string serial = "25%", std::function<void(vt::FleetRun &)> more = {}) {
    vt::FleetRun run;
    run.Task = task;
    run.Serial = serial;
    if (more) more(run);
    return readBack(vt::actionPlaybook(run))[0];
  };
  auto upgrade = pb(vt::FleetTask::Upgrade);
  EXPECT_EQ(upgrade["serial"], "25%");
  EXPECT_EQ(upgrade["max_fail_percentage"], 0);
  EXPECT_EQ(upgrade["hosts"], "all");
  auto security = pb(vt::FleetTask::UpgradeSecurity, "2");
  EXPECT_NE(security["tasks"][0]["ansible.builtin.shell"].get<std::string>().find("--only-upgrade"),
            std::string::npos);
  auto restart = pb(vt::FleetTask::RestartService, "25%", [](vt::FleetRun &r) { r.Unit = "nginx.service"; });
  EXPECT_FALSE(restart.contains("serial"));
  EXPECT_EQ(restart["tasks"][0]["ansible.builtin.command"]["argv"],
            vt::parseJson(R"(["systemctl","restart","--","nginx.service"])"));
  auto script = pb(vt::FleetTask::Script, "25%", [](vt::FleetRun &r) {
    r.ScriptPath = "/opt/scripts/it's here/main.sh";
    r.ScriptExecutable = "bash";
    r.Environment = {{"PORT", "8080"}, {"NAME", "a b"}};
  });
  EXPECT_EQ(script["tasks"][0]["ansible.builtin.script"]["cmd"], "'/opt/scripts/it'\\''s here/main.sh'");
  EXPECT_EQ(script["tasks"][0]["environment"]["PORT"], "8080");
  // What the user typed is never a template for Ansible.
  vt::FleetRun typed;
  typed.Task = vt::FleetTask::Script;
  typed.ScriptPath = "/s.sh";
  typed.Environment = {{"P", "{{ lookup('pipe', 'id') }}"}};
  EXPECT_EQ(readBack(vt::actionPlaybook(typed), true)[0]["tasks"][0]["environment"]["P"],
            vt::Json({{"!unsafe", "{{ lookup('pipe', 'id') }}"}}));
  auto reboot = pb(vt::FleetTask::Reboot, "1");
  EXPECT_EQ(reboot["serial"], "1");
  EXPECT_EQ(reboot["tasks"][1]["when"], "fleet_rr.stat.exists");

  for (const char *ok : {"25%", "1", "100%", "50"}) EXPECT_TRUE(vt::isValidSerial(ok)) << ok;
  for (const char *bad : {"", "0", "0%", "101%", "-1", "1.5", "%", "25 %"}) EXPECT_FALSE(vt::isValidSerial(bad)) << bad;
  EXPECT_EQ(vt::fleetTaskFromName("upgrade-security"), vt::FleetTask::UpgradeSecurity);
  EXPECT_FALSE(vt::fleetTaskFromName("rm"));
  EXPECT_TRUE(readBack(vt::checkPlaybook())[0]["tasks"][0].contains("ansible.builtin.raw"));
}

// The real Ansible, on this machine over its local connection: a parameter
// holding template text reaches the script as typed, and nothing of it runs here.
TEST(FleetPlaybooks, TemplateTextInAParameterReachesTheScriptAsTyped) {
  if (!std::getenv("VT_SANDBOX")) GTEST_SKIP() << "runs a playbook: inside tests/sandbox/run only";
  if (!vt::findExecutable("ansible-playbook")) GTEST_SKIP() << "ansible-playbook is not installed";
  char dirTemplate[] = "/tmp/vt-unsafe-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string script = dir + "/show.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$P1\" > " << dir << "/p1\nprintf '%s' \"$P2\" > " << dir
                        << "/p2\n";
  vt::FleetRun run;
  run.Task = vt::FleetTask::Script;
  run.ScriptPath = script;
  run.ScriptExecutable = "sh";
  std::string p1 = "{{ lookup('pipe', 'id -un > " + dir + "/ran') }}";
  std::string p2 = "{% for x in [1] %}{{ x }}{% endfor %} {# c #} $HOME `id`";
  run.Environment = {{"P1", p1}, {"P2", p2}};
  std::ofstream(dir + "/play.yml") << vt::actionPlaybook(run);
  vt::SpawnOptions options;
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
  std::filesystem::remove_all(dir);
}

TEST(FleetEvents, ResultsOfARunWithAFailedTask) {
  std::vector<vt::FleetEvent> events;
  vt::forEachLine(fixture("failed_second_task.jsonl"), [&](std::string_view line) {
    if (auto e = vt::parseFleetEvent(line)) events.push_back(*e);
  });
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].kind, vt::FleetEvent::PlayStart);
  EXPECT_EQ(events[1].kind, vt::FleetEvent::TaskStart);
  EXPECT_EQ(events[1].Task, "probe");
  EXPECT_EQ(events[2].kind, vt::FleetEvent::Ok);
  EXPECT_EQ(events[2].Host, "me");
  EXPECT_EQ(events[2].Result["stdout"], "hi\n");
  EXPECT_EQ(events[4].kind, vt::FleetEvent::Failed);
  EXPECT_EQ(vt::resultMessage(events[4].Result), "[Errno 2] No such file or directory: b'False'\nexit status 2");
  EXPECT_EQ(events[5].kind, vt::FleetEvent::Stats);
  EXPECT_EQ(events[5].Result["me"]["failures"], 1);
  EXPECT_FALSE(vt::parseFleetEvent("[WARNING]: something"));

  vt::RunTracker tracker({"me", "dead"});
  for (const auto &e : events) tracker.add(e);
  auto outcomes = tracker.outcomes();
  EXPECT_EQ(outcomes[0].Status, "failed");
  EXPECT_EQ(outcomes[0].Batch, 1);
  EXPECT_EQ(outcomes[1].Status, "not run");
  EXPECT_EQ(outcomes[1].Batch, 0);
}

TEST(FleetEvents, BatchesCountedByTheFirstTaskStartingAgain) {
  auto line = [](const char *event, const char *host, const char *id, const char *extra = "") {
    return std::string(R"({"_event":")") + event + R"(","hosts":{)" +
           (host[0] ? std::string("\"") + host + "\":{" + extra + "}" : "") + R"(},"task":{"id":")" + id +
           R"(","name":"t"}})";
  };
  vt::RunTracker tracker({"a", "b", "c"});
  for (const auto &l : {line("v2_playbook_on_task_start", "", "1"), line("v2_runner_on_ok", "a", "1", R"("changed":true)"),
                        line("v2_playbook_on_task_start", "", "2"), line("v2_runner_on_skipped", "a", "2"),
                        line("v2_playbook_on_task_start", "", "1"), line("v2_runner_on_unreachable", "b", "1",
                                                                         R"("msg":"ssh: No route to host")")})
    tracker.add(*vt::parseFleetEvent(l));
  auto o = tracker.outcomes();
  EXPECT_EQ(o[0].Status, "changed");
  EXPECT_EQ(o[0].Batch, 1);
  EXPECT_EQ(o[1].Status, "unreachable");
  EXPECT_EQ(o[1].Message, "ssh: No route to host");
  EXPECT_EQ(o[1].Batch, 2);
  EXPECT_EQ(o[2].Status, "not run");
  EXPECT_EQ(tracker.batches(), 2);
}

TEST(FleetProfile, EveryPieceBecomesAnIdempotentTask) {
  vt::ProfileInput in;
  in.Packages = {"nginx"};
  in.Files = {{"/etc/nginx/sites-available/a.test", "server {\n  listen 80;\n}\n", "0644"}};
  in.Links = {{"/etc/nginx/sites-enabled/a.test", "/etc/nginx/sites-available/a.test"}};
  in.Crontab = "0 3 * * * /usr/local/bin/backup\n";
  in.UfwRules = {"allow 22/tcp", "ufw allow 80/tcp comment 'web'"};
  in.Php = {{"/etc/php/8.4/fpm/php.ini", "PHP", "memory_limit", "512M"}};
  auto play = readBack(vt::profilePlaybook(in))[0];
  auto tasks = play["tasks"];
  ASSERT_EQ(tasks.size(), 7u);
  EXPECT_NE(tasks[0]["changed_when"], nullptr);
  EXPECT_EQ(tasks[1]["ansible.builtin.copy"]["content"], "server {\n  listen 80;\n}\n");
  EXPECT_EQ(tasks[2]["ansible.builtin.file"]["state"], "link");
  EXPECT_EQ(tasks[3]["ansible.builtin.copy"]["dest"], "/var/spool/cron/crontabs/root");
  EXPECT_EQ(tasks[4]["ansible.builtin.shell"], "ufw allow 22/tcp");
  EXPECT_EQ(tasks[5]["ansible.builtin.shell"], "ufw allow 80/tcp comment 'web'");
  EXPECT_EQ(tasks[5]["changed_when"], "'Skipping' not in fleet_ufw.stdout");
  EXPECT_EQ(tasks[6]["community.general.ini_file"]["value"], "512M");
  auto tagged = readBack(vt::profilePlaybook(in), true)[0]["tasks"];
  for (auto [task, module, member] :
       {std::tuple{1, "ansible.builtin.copy", "content"}, std::tuple{3, "ansible.builtin.copy", "content"},
        std::tuple{6, "community.general.ini_file", "value"}})
    EXPECT_TRUE(tagged[task][module][member].contains("!unsafe")) << module << " " << member;
  EXPECT_EQ(play["handlers"][0]["name"], "reload nginx");
  EXPECT_EQ(readBack(vt::profilePlaybook({}))[0]["tasks"].size(), 1u);

  // A certificate outside nginx's folders gets its folder made first (once).
  vt::ProfileInput acme;
  acme.Files = {{"/etc/letsencrypt/live/a.test/fullchain.pem", "CERT", "0644"},
                {"/etc/letsencrypt/live/a.test/privkey.pem", "KEY", "0600"}};
  auto acmeTasks = readBack(vt::profilePlaybook(acme))[0]["tasks"];
  ASSERT_EQ(acmeTasks.size(), 3u);
  EXPECT_EQ(acmeTasks[0]["ansible.builtin.file"]["path"], "/etc/letsencrypt/live/a.test");
  EXPECT_EQ(acmeTasks[0]["ansible.builtin.file"]["state"], "directory");
  EXPECT_EQ(acmeTasks[1]["ansible.builtin.copy"]["dest"], "/etc/letsencrypt/live/a.test/fullchain.pem");
}

TEST(FleetProfile, TlsFilesOfASiteAndTheIniSettingsAnEditorChanged) {
  auto tls = vt::siteTlsFiles(
      "server {\n  listen 443 ssl;\n  ssl_certificate /etc/ssl/a.test/cert.pem;\n"
      "  ssl_certificate_key \"/etc/ssl/a.test/key.pem\";\n  # ssl_certificate /old.pem;\n"
      "  ssl_certificate /etc/ssl/a.test/cert.pem;\n  ssl_certificate $var.pem;\n}\n");
  EXPECT_EQ(tls.Certificates, std::vector<std::string>{"/etc/ssl/a.test/cert.pem"});
  EXPECT_EQ(tls.Keys, std::vector<std::string>{"/etc/ssl/a.test/key.pem"});

  auto changed = vt::changedIniSettings(
      "[PHP]\n; comment\nmemory_limit = 128M\nupload_max_filesize = 2M\n[Date]\n;date.timezone =\n",
      "[PHP]\n; comment\nmemory_limit = 512M\nupload_max_filesize = 2M\n[Date]\ndate.timezone = Europe/Paris\n",
      "/etc/php/8.4/fpm/php.ini");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].Section, "PHP");
  EXPECT_EQ(changed[0].Option, "memory_limit");
  EXPECT_EQ(changed[0].Value, "512M");
  EXPECT_EQ(changed[1].Section, "Date");
  EXPECT_EQ(changed[1].Option, "date.timezone");
  EXPECT_EQ(changed[1].File, "/etc/php/8.4/fpm/php.ini");
}
