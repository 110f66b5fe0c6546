#include "updates/updates.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/json.h"
#include "core/jobs.h"
#include "core/logstream.h"
#include "core/pages.h"
#include "core/session.h"
#include "core/process.h"
#include "core/tool.h"

namespace vt {
namespace {

// Fixed command lines: nothing of a request reaches them. Both work from the
// package lists as last fetched (the "refresh" action fetches them anew).
constexpr std::string_view kCheckCommand = "apt list --upgradable 2>/dev/null";
constexpr std::string_view kUpgradeCommand = "DEBIAN_FRONTEND=noninteractive apt upgrade -y 2>&1";

// When apt's package lists were last refreshed, in seconds since the epoch.
// apt-get update moves each list it fetched from lists/partial into lists/
// (the folder's time), and works in lists/partial on every run, even when
// every source answers that nothing changed; the daily apt job (and Ubuntu's
// hook after every update) touches update-success-stamp. The newest of them.
std::optional<long long> listsRefreshed() {
  std::optional<long long> newest;
  for (const char *path : {"/var/lib/apt/lists", "/var/lib/apt/lists/partial",
                           "/var/lib/apt/periodic/update-success-stamp"}) {
    struct stat st {};
    if (stat(path, &st) != 0) continue;
    newest = std::max(newest.value_or(st.st_mtime), static_cast<long long>(st.st_mtime));
  }
  return newest;
}

Json refreshedMember() {
  auto when = listsRefreshed();
  return when ? Json(*when) : Json(nullptr);
}

void reply(Response &res, int status, std::string_view outcome, std::string_view message,
           const std::vector<PackageUpdate> &updates = {}, long long security = 0, bool withRefreshed = false) {
  Json more = Json::object();
  if (!updates.empty()) {
    Json list = Json::array();
    for (const auto &u : updates)
      list.push_back(Json{{"name", u.Name}, {"current", u.Current}, {"new", u.New}, {"archive", u.Archive}});
    more["updates"] = std::move(list);
  }
  more["count"] = updates.size();
  more["security"] = security;
  if (withRefreshed) more["refreshed"] = refreshedMember();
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
  if (failure) return reply(res, 200, "error", "Failed to check for updates: " + *failure, {}, 0, true);
  auto updates = parseAptList(result->out);
  long long security = 0;
  for (const auto &u : updates) security += isSecurityUpdate(u);
  reply(res, 200, "success", fmt::format("Found {} updates available", updates.size()), updates, security, true);
}

// apt-get update, each line in the live log as apt writes it; the reply comes
// when it has ended. Like the upgrade, it runs to its end whether or not the
// page stays.
void refreshLists(Response &res) {
  sendLog(">>> Refreshing package lists (apt-get update)");
  SpawnOptions options;
  options.args = {"apt-get", "update"};
  std::string errors;
  options.onStdoutLine = [](std::string_view line) { sendLog(std::string(line)); };
  options.onStderrLine = [&errors](std::string_view line) {
    sendLog(std::string(line));
    errors.append(line).append("\n");
  };
  ToolRun run = runTool(std::move(options));
  if (run.failure) {
    std::string words = lastLines(errors);
    if (words.empty()) words = *run.failure;
    sendLog(">>> Refreshing package lists failed:\n" + words);
    return reply(res, 200, "error", "Refreshing package lists failed: " + words, {}, 0, true);
  }
  sendLog(">>> Package lists refreshed");
  reply(res, 200, "success", "Package lists refreshed", {}, 0, true);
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

// apt runs one at a time and is never cut short: an upgrade or a refresh is a
// job holding the apt lock; the request waits for it and answers as before.
void aptJob(const Request &req, Response &res, std::string kind, void (*work)(Response &)) {
  auto session = requestSession(req);
  JobStart what{.kind = std::move(kind), .title = "", .user = session ? session->Username : "", .cancellable = false,
                .apt = true};
  runJobForReply(what, work, res);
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
  if (*action == "update_all") return aptJob(req, res, "upgrade", updateAll);
  if (*action == "refresh") return aptJob(req, res, "apt-update", refreshLists);
  reply(res, 400, "error", "Unknown action");
}

}  // namespace vt
