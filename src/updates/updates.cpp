#include "updates/updates.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/logstream.h"
#include "core/pages.h"
#include "core/process.h"

namespace vt {
namespace {

// Fixed command lines: nothing of a request reaches them. Both work from the
// package lists as last fetched.
constexpr std::string_view kCheckCommand = "apt list --upgradable 2>/dev/null";
constexpr std::string_view kUpgradeCommand = "DEBIAN_FRONTEND=noninteractive apt upgrade -y 2>&1";

void reply(Response &res, int status, std::string_view outcome, std::string_view message,
           const std::vector<PackageUpdate> &updates = {}, long long security = 0) {
  Json more = Json::object();
  if (!updates.empty()) {
    Json list = Json::array();
    for (const auto &u : updates)
      list.push_back(Json{{"name", u.Name}, {"current", u.Current}, {"new", u.New}, {"archive", u.Archive}});
    more["updates"] = std::move(list);
  }
  more["count"] = updates.size();
  more["security"] = security;
  replyResult(res, status, outcome, message, more);
}

SpawnOptions bash(std::string_view commandLine) {
  SpawnOptions options;
  options.args = {"bash", "-c", std::string(commandLine)};
  options.newSession = true;  // apt and debconf never see a terminal
  return options;
}

void checkUpdates(Response &res) {
  auto result = runProcess(bash(kCheckCommand));
  std::optional<std::string> failure = result ? exitError(*result) : result.error();
  if (failure) return reply(res, 200, "error", "Failed to check for updates: " + *failure);
  auto updates = parseAptList(result->out);
  long long security = 0;
  for (const auto &u : updates) security += isSecurityUpdate(u);
  reply(res, 200, "success",
        fmt::format("Found {} {} available", updates.size(), updates.size() == 1 ? "update" : "updates"), updates,
        security);
}

// The upgrade runs to its end inside this request even when the page that
// asked for it is gone: nothing here watches the connection, and stopping
// apt halfway would leave the package database half configured.
void updateAll(Response &res) {
  auto options = bash(kUpgradeCommand);
  options.mergeOutput = true;
  auto result = runProcess(options);
  std::string output = result ? std::move(result->out) : std::string();
  std::optional<std::string> failure = result ? exitError(*result) : result.error();
  if (failure) {
    sendLog(fmt::format(">>> Update failed: {}\nOutput: {}", *failure, output));
    return reply(res, 200, "error", "Update failed: " + *failure);
  }
  sendLog(">>> System updated successfully\n" + output);
  reply(res, 200, "success", "System updated successfully");
}

}  // namespace

void handleUpdatesPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"updates", "[Updates]", PageErrorStyle::Plain, ""});
}

void handleUpdatesApi(const Request &req, Response &res, const Body &body) {
  res.setHeader("Content-Type", "application/json");
  if (req.method != "POST") return reply(res, 405, "error", "Method not allowed");
  auto text = body.read();
  if (!text && text.error().status == 413) return replyBodyError(res, text.error());
  std::optional<std::string> action;
  if (text) {
    if (auto doc = parseJsonObject(*text)) {
      if (auto member = memberString(*doc, "action")) action = member->value_or("");
    }
  }
  if (!action) return reply(res, 400, "error", "Invalid request");
  if (*action == "check") return checkUpdates(res);
  if (*action == "update_all") return updateAll(res);
  reply(res, 400, "error", "Unknown action");
}

}  // namespace vt
