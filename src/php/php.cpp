#include "php/php.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "core/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pages.h"
#include "core/process.h"

namespace vt {
namespace {

std::string phpOutput(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  options.newSession = true;
  auto result = runProcess(options);
  return result ? std::move(result->out) : std::string();
}

bool runService(const std::string &verb, const std::string &service,
                std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  SpawnOptions options;
  options.args = {"systemctl", verb, service};
  if (verb == "is-active") options.args = {"systemctl", "is-active", "--quiet", service};
  options.discardOutput = true;
  options.newSession = true;
  options.timeLimit = limit;
  auto result = runProcess(options);
  return result && !exitError(*result);
}

// php-fpm's own test of its configuration with the new php.ini, before the
// file is put in place. A php-fpm that cannot be run tests nothing.
std::expected<void, std::string> testIni(const PHPTarget &target, const std::string &iniPath) {
  SpawnOptions options;
  options.args = {target.fpmProgram, "-t", "-c", iniPath, "-y", target.fpmConfig};
  options.mergeOutput = true;
  options.newSession = true;
  options.timeLimit = std::chrono::seconds(10);
  auto result = runProcess(options);
  if (!result) return {};
  if (auto refusal = phpTestRefusal(result->out, !exitError(*result))) return std::unexpected(*refusal);
  return {};
}

Json toJson(const PHPInfo &info) {
  Json extensions = Json::array();
  for (const auto &e : info.Extensions) extensions.push_back(Json{{"name", e.Name}, {"enabled", e.Enabled}});
  return Json{{"version", info.Version}, {"extensions", std::move(extensions)}, {"ini_path", info.IniPath},
              {"sapi", info.Sapi}};
}

void replyPHP(Response &res, std::string_view status, std::string_view message) {
  replyJson(res, 200, Json{{"status", status}, {"message", message}});
}

}  // namespace

PHPInfo getPHPInfo() {
  PHPInfo info;
  info.Version = phpOutput({"php", "-r", "echo PHP_VERSION;"});
  info.Sapi = phpOutput({"php", "-r", "echo PHP_SAPI;"});
  info.IniPath = phpOutput({"php", "-r", "echo php_ini_loaded_file();"});
  info.Extensions = parsePHPModules(phpOutput({"php", "-m"}));
  return info;
}

void handlePHPPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"php", "[PHP]", PageErrorStyle::Inline, "Page Render"});
}

void handlePHPApi(const Request &req, Response &res, const Body &body) {
  if (req.method == "GET") return replyJson(res, 200, toJson(getPHPInfo()));
  if (req.method != "POST") return replyText(res, 405, "Method not allowed");
  auto text = body.read();
  if (!text) return replyBodyError(res, text.error());
  auto doc = parseJsonObject(*text);
  if (!doc) return replyText(res, 400, doc.error());
  auto action = memberString(*doc, "action");
  if (!action) return replyText(res, 400, action.error());
  auto content = memberString(*doc, "content");
  if (!content) return replyText(res, 400, content.error());
  res.setHeader("Content-Type", "application/json");

  struct stat st {};
  bool missing84 = stat(std::string(kPHP84Ini).c_str(), &st) != 0 && errno == ENOENT;
  PHPTarget target = choosePHPTarget(missing84);
  std::string name = action->value_or("");

  if (name == "status") {
    replyPHP(res, "success", runService("is-active", target.service) ? "active" : "inactive");
  } else if (name == "stop") {
    (void)runService("stop", target.service);
    replyPHP(res, "success", "PHP-FPM stopped.");
  } else if (name == "restart") {
    (void)runService("restart", target.service);
    replyPHP(res, "success", "PHP-FPM restarted.");
  } else if (name == "read_config") {
    auto ini = readWholeFile(target.iniPath);
    if (!ini) return replyPHP(res, "error", "Could not read php.ini");
    replyPHP(res, "success", *ini);
  } else if (name == "save_config") {
    ReplaceOptions options;
    options.modeIfNew = 0644;
    std::string refusal;
    options.check = [&](const std::string &temp) -> std::expected<void, std::string> {
      auto tested = testIni(target, temp);
      if (!tested) refusal = tested.error();
      return tested;
    };
    auto saved = replaceFile(target.iniPath, content->value_or(""), options);
    if (!saved) return replyPHP(res, "error", refusal.empty() ? "Failed to save php.ini" : refusal);
    if (!runService("restart", target.service, std::chrono::seconds(10)))
      return replyPHP(res, "error", "Config saved, but PHP-FPM failed to restart.");
    replyPHP(res, "success", "Config saved and PHP-FPM restarted.");
  } else {
    replyText(res, 400, "Unknown action");
  }
}

}  // namespace vt
