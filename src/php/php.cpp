/*
 * Serves the PHP page, a JSON report on GET and the PHP-FPM actions on POST. A POST is decoded,
 * given the PHP-FPM it addresses and looked up in kPHPActions, whose handlers get both through a
 * PHPCall. Malformed requests are answered with status 400, while an action that was tried and
 * failed answers 200 with the result "error". Saving follows a fixed order: test the present
 * configuration, test the new file, replace, restart.
 */
#include "php/php.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/handler.h"
#include "core/panel/actions.h"
#include "core/panel/pages.h"
#include "core/panel/versions.h"
#include "core/system/files.h"
#include "core/system/history.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"
#include "core/system/unit_events.h"

namespace vt {
namespace {

// A program that could not be run gives an empty string. The exit status is not looked at, so
// output printed before a failure is still returned.
std::string phpOutput(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  SpawnOptions options;
  options.args = std::move(args);
  options.newSession = true;
  options.timeLimit = limit;
  auto result = runProcess(options);
  return result ? std::move(result->out) : std::string();
}

// The PHP-FPM every request addresses, chosen afresh each time.
PHPTarget currentTarget() {
  struct stat st {};
  // Only ENOENT counts as missing. Another error, such as denied access, keeps 8.4 as the target.
  bool missing84 = stat(std::string(kPHP84Ini).c_str(), &st) != 0 && errno == ENOENT;
  return choosePHPTarget(missing84);
}

// The pools of every *.conf in the pool folder, files in name order.
std::vector<PHPPool> readPools(const std::string &poolDir) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(poolDir.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      // The length test leaves out a file named just ".conf".
      if (name.size() > 5 && name.ends_with(".conf")) names.emplace_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order, so sorting keeps the pool list the same from one request to the
  // next.
  std::sort(names.begin(), names.end());
  std::vector<PHPPool> pools;
  for (const auto &name : names) {
    std::string path = poolDir + name;
    auto text = readWholeFile(path);
    // A pool file that cannot be read is skipped, and the pools of the others are still listed.
    if (!text) continue;
    for (auto &pool : parsePoolListens(*text, path)) pools.push_back(std::move(pool));
  }
  return pools;
}

bool serviceActive(const std::string &service) {
  SpawnOptions options;
  // With --quiet the exit status is the whole answer, and an unknown unit looks the same as a
  // stopped one. The "--" keeps the service name from being read as an option.
  options.args = {"systemctl", "is-active", "--quiet", "--", service};
  return !runTool(std::move(options)).failure;
}

// stop, restart: the failure in systemctl's words (and the unit's log lines),
// in the reply and in the live log.
std::optional<std::string> changeService(std::string_view verb, const std::string &service,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  auto run = runSystemctl(verb, service, limit);
  // Announced on failure too, since a failed restart can also leave the unit in another state.
  unitChanged(service);
  if (run.failure) sendLog(fmt::format(">>> Failed to {} {}:\n{}", verb, service, *run.failure));
  return run.failure;
}

// php-fpm's own test of its configuration with the php.ini at `iniPath`: the
// lines that refuse it, or nothing when it passes. A php-fpm that cannot be
// run tests nothing.
std::optional<std::string> testIni(const PHPTarget &target, const std::string &iniPath) {
  SpawnOptions options;
  // -c names the php.ini to try and -y the main configuration, so a temporary php.ini is tested
  // together with the pools really in use.
  options.args = {target.fpmProgram, "-t", "-c", iniPath, "-y", target.fpmConfig};
  // php-fpm writes its test messages to stderr, and phpTestRefusal sees only what is in `out`.
  options.mergeOutput = true;
  options.newSession = true;
  options.timeLimit = std::chrono::seconds(10);
  auto result = runProcess(options);
  if (!result) return std::nullopt;
  return phpTestRefusal(result->out, !exitError(*result));
}

Json toJson(const PHPInfo &info) {
  // Starting from an array makes an empty list "[]" in the reply, not null.
  Json extensions = Json::array();
  for (const auto &e : info.Extensions) extensions.push_back(Json{{"name", e.Name}, {"enabled", e.Enabled}});
  Json pools = Json::array();
  for (const auto &p : info.FPMPools) pools.push_back(Json{{"name", p.Name}, {"listen", p.Listen}, {"file", p.File}});
  return Json{{"version", info.Version},         {"extensions", std::move(extensions)},
              {"ini_path", info.IniPath},        {"sapi", info.Sapi},
              {"fpm_service", info.FPMService},  {"fpm_version", info.FPMVersion},
              {"fpm_ini_path", info.FPMIniPath}, {"fpm_pools", std::move(pools)}};
}

}  // namespace

PHPInfo getPHPInfo() {
  PHPInfo info;
  info.Version = phpOutput({"php", "-r", "echo PHP_VERSION;"});
  info.Sapi = phpOutput({"php", "-r", "echo PHP_SAPI;"});
  // php_ini_loaded_file() returns false when no file was loaded, which echo prints as nothing, so
  // the path stays empty.
  info.IniPath = phpOutput({"php", "-r", "echo php_ini_loaded_file();"});
  info.Extensions = parsePHPModules(phpOutput({"php", "-m"}));

  // Chosen once, so that service, version, php.ini and pools all describe the same PHP-FPM.
  PHPTarget target = currentTarget();
  // Keeps a php-fpm that hangs from holding up the report for more than about ten seconds per
  // call.
  constexpr auto kFPMLimit = std::chrono::seconds(10);
  info.FPMService = target.service;
  info.FPMVersion = parseFPMVersion(phpOutput({target.fpmProgram, "-v"}, kFPMLimit));
  info.FPMIniPath = parseLoadedIni(phpOutput({target.fpmProgram, "-i"}, kFPMLimit));
  // A php-fpm that cannot say still reads its php.ini from the usual place.
  struct stat st {};
  if (info.FPMIniPath.empty() && stat(target.iniPath.c_str(), &st) == 0) info.FPMIniPath = target.iniPath;
  info.FPMPools = readPools(target.poolDir);
  return info;
}

void handlePHPPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"php", "[PHP]", PageErrorStyle::Inline, "Page Render"});
}

namespace {

// What a PHP action works on: the request's members and the PHP-FPM it addresses.
struct PHPCall {
  // The members are references to objects that live in handlePHPApi, so a handler must not keep
  // the call beyond its return.
  Response &res;
  const Json &doc;
  const std::optional<std::string> &content;
  const PHPTarget &target;
  const std::string &name;
};
using PHPHandler = void (*)(const PHPCall &);

// The action's name is handed to systemctl as the verb, so an entry in kPHPActions using this
// handler must be named after one.
void changePHPService(const PHPCall &c) {
  if (auto failure = changeService(c.name, c.target.service))
    return replyResult(c.res, 200, "error", fmt::format("PHP-FPM failed to {}: {}", c.name, *failure));
  replyResult(c.res, 200, "success", c.name == "stop" ? "PHP-FPM stopped." : "PHP-FPM restarted.");
}

void saveConfig(const PHPCall &c) {
  Response &res = c.res;
  const PHPTarget &target = c.target;
  if (!c.content) return replyText(res, 400, "content is required");
  // A blank php.ini is valid syntax, so the test further down would let it pass.
  if (trimBlanks(*c.content).empty()) return replyText(res, 400, "Refusing to save an empty configuration");
  // php-fpm tests the configuration as it stands and with the new file: a
  // save is refused only when it is what breaks the test. A configuration
  // that another file had already broken does not hold this one back.
  auto before = testIni(target, target.iniPath);
  ReplaceOptions options;
  options.modeIfNew = 0644;
  options.keepVersion = true;
  // Set only by the check below. If it is still empty when replaceFile fails, the cause lay
  // elsewhere, and the reply gives saved.error() instead.
  std::string refusal;
  options.check = [&](const std::string &temp) -> std::expected<void, std::string> {
    auto after = testIni(target, temp);
    // The file goes in when the new test passes or when the old one had already failed.
    if (!after || before) return {};
    // php-fpm names the temporary file it was given; the reader should see the real php.ini path
    // instead.
    refusal = replaceAll(*after, temp, target.iniPath);
    return std::unexpected(refusal);
  };
  auto saved = replaceFile(target.iniPath, *c.content, options);
  // The messages are fixed sentences: the reason and any note go beside them.
  if (!saved)
    return replyResult(res, 200, "error", "Failed to save php.ini",
                       Json{{"detail", refusal.empty() ? saved.error() : refusal}});
  Json more = Json::object();
  if (before) more["warning"] = "The PHP-FPM configuration was already broken before this save: " + *before;
  // The new php.ini is already in place here and stays there when the restart fails, which is why
  // the message says both. A warning from before the save goes out with either reply.
  if (auto failure = changeService("restart", target.service, std::chrono::seconds(10))) {
    more["detail"] = *failure;
    return replyResult(res, 200, "error", "Config saved, but PHP-FPM failed to restart.", more);
  }
  replyResult(res, 200, "success", "Config saved and PHP-FPM restarted.", more);
}

// readOnly feeds phpReadOnlyActions, which the audit skips, so set it only on an action that
// changes nothing.
constexpr Action<PHPHandler> kPHPActions[] = {
    {.name = "status",
     .handler =
         [](const PHPCall &c) {
           replyResult(c.res, 200, "success", serviceActive(c.target.service) ? "active" : "inactive");
         },
     .readOnly = true},
    {.name = "stop", .handler = changePHPService},
    {.name = "restart", .handler = changePHPService},
    {.name = "read_config",
     .handler =
         [](const PHPCall &c) {
           auto ini = readWholeFile(c.target.iniPath);
           if (!ini) return replyResult(c.res, 200, "error", "Could not read php.ini");
           replyResult(c.res, 200, "success", *ini);
         },
     .readOnly = true},
    {.name = "versions", .handler = [](const PHPCall &c) { replyVersions(c.res, c.target.iniPath); }, .readOnly = true},
    {.name = "read_version",
     .handler =
         [](const PHPCall &c) {
           auto id = memberString(c.doc, "id");
           // The outer result fails on a member that cannot be taken as a string, while the
           // optional inside is empty when there is no value. Only the first is a bad request
           // here.
           if (!id) return replyText(c.res, 400, id.error());
           // A true result leaves the answer to this handler.
           if (replyReadVersion(c.res, c.target.iniPath, id->value_or("")))
             replyResult(c.res, 200, "error", "No such version");
         },
     .readOnly = true},
    {.name = "save_config", .handler = saveConfig},
};

}  // namespace

ReadOnlyActions phpReadOnlyActions() { return readOnlyActions(kPHPActions); }

void handlePHPApi(const Request &req, Response &res, const Body &body) {
  // GET is answered before any JSON is opened, so it needs no body.
  if (req.method == "GET") return replyJson(res, 200, toJson(getPHPInfo()));
  auto doc = openJsonPost(req, res, body, ApiStyle::Text);
  // Nothing is sent here, since openJsonPost has the response and answers a refused request
  // itself.
  if (!doc) return;
  auto action = memberString(*doc, "action");
  if (!action) return replyText(res, 400, action.error());
  auto content = memberString(*doc, "content");
  if (!content) return replyText(res, 400, content.error());
  res.setHeader("Content-Type", "application/json");

  // Settled once per request, so a save tests, replaces and restarts the same PHP-FPM even if the
  // 8.4 php.ini appears or vanishes meanwhile.
  PHPTarget target = currentTarget();
  // A request without an action gets the empty name, which matches no entry and ends as "Unknown
  // action".
  std::string name = action->value_or("");
  if (!dispatchAction(kPHPActions, name, PHPCall{res, *doc, *content, target, name}))
    replyText(res, 400, "Unknown action");
}

}  // namespace vt
