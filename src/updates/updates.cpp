#include "updates/updates.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/core.h>

#include "core/base/json.h"
#include "core/http/session.h"
#include "core/panel/actions.h"
#include "core/panel/job_reply.h"
#include "core/panel/pages.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"

namespace vt {
namespace {

// Fixed command lines: nothing of a request reaches them. Both work from the
// package lists as last fetched (the "refresh" action fetches them anew).
constexpr std::string_view kCheckCommand = "apt list --upgradable 2>/dev/null";
// apt writes each of its lines at once and hands dpkg a pseudo-terminal whose
// output it copies line by line, so the lines reach the live log as printed.
constexpr std::string_view kUpgradeCommand = "DEBIAN_FRONTEND=noninteractive apt upgrade -y 2>&1";
// How many of apt's last lines a failure repeats (apt's and dpkg's complaint).
constexpr std::size_t kUpgradeTailLines = 12;

// When apt's package lists were last refreshed, in seconds since the epoch.
// apt-get update moves each list it fetched from lists/partial into lists/
// (the folder's time), and works in lists/partial on every run, even when
// every source answers that nothing changed; the daily apt job (and Ubuntu's
// hook after every update) touches update-success-stamp. The newest of them.
std::optional<long long> listsRefreshed() {
  std::optional<long long> newest;
  for (const char *path :
       {"/var/lib/apt/lists", "/var/lib/apt/lists/partial", "/var/lib/apt/periodic/update-success-stamp"}) {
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
           const std::vector<PackageUpdate> &updates = {}, long long security = 0, bool withRefreshed = false,
           std::string_view detail = {}) {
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
  if (!detail.empty()) more["detail"] = std::string(detail);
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
// apt halfway would leave the package database half configured. Each line
// apt prints goes to the live log (and the job) as it comes; the closing line
// follows them, a failure with apt's last lines again beside it.
void updateAll(Response &res) {
  sendLog(">>> Upgrading all packages (apt upgrade -y)");
  auto options = bash(kUpgradeCommand);
  options.mergeOutput = true;
  std::deque<std::string> tail;
  std::string all;
  options.onStdoutLine = [&tail, &all](std::string_view line) {
    sendLog(std::string(line));
    all.append(line).append("\n");
    tail.emplace_back(line);
    if (tail.size() > kUpgradeTailLines) tail.pop_front();
  };
  auto result = runProcess(options);
  std::optional<std::string> failure = result ? exitError(*result) : result.error();
  if (failure) {
    std::string output;
    for (const auto &line : tail) output.append(line).append("\n");
    std::string words = lastLines(output);
    sendLog(fmt::format(">>> Update failed: {}\nOutput: {}", *failure, output));
    return reply(res, 200, "error", "Update failed: " + *failure, {}, 0, false, words);
  }
  sendLog(">>> System updated successfully\n" + all);
  reply(res, 200, "success", "System updated successfully");
}

// apt runs one at a time and is never cut short: an upgrade or a refresh is a
// job holding the apt lock; the request waits for it and answers as before.
void aptJob(const Request &req, Response &res, std::string kind, std::string title, void (*work)(Response &)) {
  JobStart what{
      .kind = std::move(kind), .title = std::move(title), .user = requestUser(req), .cancellable = false, .apt = true};
  runJobForReply(what, work, res);
}

using UpdatesHandler = void (*)(const Request &, Response &);

constexpr Action<UpdatesHandler> kUpdatesActions[] = {
    {.name = "check", .handler = [](const Request &, Response &res) { checkUpdates(res); }, .readOnly = true},
    {.name = "update_all",
     .handler = [](const Request &req, Response &res) { aptJob(req, res, "upgrade", "apt upgrade -y", updateAll); }},
    {.name = "refresh",
     .handler = [](const Request &req,
                   Response &res) { aptJob(req, res, "apt-update", "apt-get update", refreshLists); }},
};

}  // namespace

ReadOnlyActions updatesReadOnlyActions() { return readOnlyActions(kUpdatesActions); }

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
  if (!dispatchAction(kUpdatesActions, *action, req, res)) reply(res, 400, "error", "Unknown action");
}

}  // namespace vt
