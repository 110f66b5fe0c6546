#include "cron/cron.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/http/handler.h"
#include "core/panel/actions.h"
#include "core/panel/pages.h"
#include "core/system/accounts.h"
#include "core/system/history.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"

namespace vt {
namespace {

// A crontab run that hangs must not hold the lock below for ever.
constexpr std::chrono::seconds kCrontabLimit{60};

// Every change reads the whole crontab, edits it and installs it again; one
// change at a time, so that two at once never install over each other.
std::mutex crontabLock;

// A failed crontab run: the error text of the run ("exit status 1"), for the
// message, and what crontab said about it, for `output` and the log.
struct CrontabFailure {
  std::string exitText;
  std::string words;
};

CrontabFailure failureOf(const ToolRun &run) { return {run.exitText.value_or(*run.failure), *run.failure}; }

struct CrontabRead {
  std::string text;
  std::optional<CrontabFailure> failure;
  bool missing = false;  // the failure is "no crontab for ..."
};

CrontabRead readCrontab() {
  auto run = runTool({"crontab", "-l"}, std::nullopt, kCrontabLimit);
  if (run.failure) return {{}, failureOf(run), run.err.find("no crontab") != std::string::npos};
  return {std::move(run.out), std::nullopt, false};
}

// Root's crontab as cron keeps it: the key of its kept versions.
constexpr const char *kRootCrontab = "/var/spool/cron/crontabs/root";

// crontab checks what it is given: a refusal comes back in its own words
// ("bad minute", "errors in crontab file, can't install.").
std::optional<CrontabFailure> writeCrontab(const std::string &text) {
  auto run = runTool({"crontab", "-"}, text, kCrontabLimit);
  if (!run.failure) return std::nullopt;
  return failureOf(run);
}

// Installs `text` over the crontab `read` found, whose text is kept as the
// newest previous version first: no version kept, no change.
std::optional<CrontabFailure> replaceCrontab(const CrontabRead &read, const std::string &text) {
  if (!read.missing) {
    if (auto kept = keepVersion(kRootCrontab, read.text); !kept) {
      std::string why = fmt::format("keep the previous version of {}: {}", kRootCrontab, kept.error());
      return CrontabFailure{why, why};
    }
  }
  return writeCrontab(text);
}

Json toJson(const CronJob &j) {
  return Json{{"id", j.ID},           {"minute", j.Minute},   {"hour", j.Hour},       {"day", j.Day},
              {"month", j.Month},     {"weekday", j.Weekday}, {"command", j.Command}, {"comment", j.Comment},
              {"enabled", j.Enabled}, {"raw", j.Raw}};
}

// The reply record: `jobs`, `environment` and `user` are left out when empty.
// `user` is the start-up account; `crontab_user` (listings only) the account
// whose crontab this is, the one crontab runs as.
void reply(Response &res, int status, std::string_view outcome, std::string_view message,
           const std::vector<CronJob> &jobs = {}, std::string_view user = {},
           const std::vector<CronEnvironment> &environment = {}, Json more = Json::object()) {
  Json body = Json::object();
  if (!jobs.empty()) {
    Json list = Json::array();
    for (const auto &j : jobs) list.push_back(toJson(j));
    body["jobs"] = std::move(list);
  }
  if (!environment.empty()) {
    Json list = Json::array();
    for (const auto &e : environment) list.push_back(Json{{"name", e.Name}, {"value", e.Value}, {"raw", e.Raw}});
    body["environment"] = std::move(list);
  }
  if (!user.empty()) body["user"] = user;
  for (const auto &[key, value] : more.items()) body[key] = value;
  replyResult(res, status, outcome, message, body);
}

// A failed crontab run: the error text in the message, crontab's words in `output`.
void replyFailed(Response &res, std::string_view what, const CrontabFailure &failure, std::string_view user = {},
                 Json more = Json::object()) {
  more["output"] = failure.words;
  reply(res, 200, "error", std::string(what) + failure.exitText, {}, user, {}, std::move(more));
}

// The log line of a failed install: the error text, then crontab's words.
std::string failedLine(std::string_view head, const CrontabFailure &failure) {
  std::string line = std::string(head) + failure.exitText;
  if (failure.words != failure.exitText) line += "\n" + failure.words;
  return line;
}

// The account whose crontab this is: crontab runs as the panel's own account (root).
std::string crontabOwner() { return accountNameOf(geteuid()).value_or("root"); }

void handleListCron(Response &res) {
  const std::string &user = appConfig.RealUser;
  Json owner{{"crontab_user", crontabOwner()}};
  auto read = readCrontab();
  if (read.missing) return reply(res, 200, "success", "No crontab found for user", {}, user, {}, owner);
  if (read.failure) return replyFailed(res, "Failed to read crontab: ", *read.failure, user, owner);
  auto jobs = parseCrontab(read.text);
  reply(res, 200, "success", fmt::format("Found {} cron jobs", jobs.size()), jobs, user,
        parseCrontabEnvironment(read.text), owner);
}

void handleAddCronJob(Response &res, const CronJob &job) {
  std::lock_guard lock(crontabLock);
  auto read = readCrontab();
  if (read.failure && !read.missing) return replyFailed(res, "Failed to read crontab: ", *read.failure);
  std::string entry = buildCronEntry(job);
  if (auto failure = replaceCrontab(read, appendCronLine(read.text, entry))) {
    sendLog(failedLine(">>> Failed to add cron job: ", *failure));
    return replyFailed(res, "Failed to add cron job: ", *failure);
  }
  sendLog(">>> Added cron job: " + escapeControls(entry));
  reply(res, 200, "success", "Cron job added successfully");
}

// Delete and toggle: the same read, edit, install and replies.
void changeCronJob(Response &res, const std::string &id, std::string_view verb, std::string_view done,
                   std::optional<std::string> (*edit)(std::string_view, std::string_view)) {
  std::lock_guard lock(crontabLock);
  auto read = readCrontab();
  if (read.failure) return replyFailed(res, "Failed to read crontab: ", *read.failure);
  auto changed = edit(read.text, id);
  if (!changed) return reply(res, 200, "error", "Cron job not found");
  if (auto failure = replaceCrontab(read, *changed)) {
    sendLog(failedLine(fmt::format(">>> Failed to {} cron job: ", verb), *failure));
    return replyFailed(res, fmt::format("Failed to {} cron job: ", verb), *failure);
  }
  sendLog(fmt::format(">>> {} cron job: {}", done, escapeControls(id)));
  reply(res, 200, "success", fmt::format("Cron job {} successfully", verb == "delete" ? "deleted" : "toggled"));
}

using CronHandler = void (*)(Response &, const CronActionRequest &);

void addCronJob(Response &res, const CronActionRequest &request) {
  if (request.Jobs.empty()) return reply(res, 400, "error", "No jobs provided");
  if (auto problem = cronJobProblem(request.Jobs.front())) return reply(res, 400, "error", *problem);
  // A field cron would read otherwise (an environment line, a sixth field ...) never reaches it.
  if (auto problem = cronScheduleProblem(request.Jobs.front())) return reply(res, 400, "error", *problem);
  handleAddCronJob(res, request.Jobs.front());
}

constexpr Action<CronHandler> kCronActions[] = {
    {.name = "list",
     .handler = [](Response &res, const CronActionRequest &) { handleListCron(res); },
     .readOnly = true},
    {.name = "add", .handler = addCronJob},
    {.name = "delete",
     .handler =
         [](Response &res, const CronActionRequest &request) {
           if (request.ID.empty()) return reply(res, 400, "error", "ID is required");
           changeCronJob(res, request.ID, "delete", "Deleted", deleteCronJob);
         }},
    {.name = "toggle",
     .handler =
         [](Response &res, const CronActionRequest &request) {
           if (request.ID.empty()) return reply(res, 400, "error", "ID is required");
           changeCronJob(res, request.ID, "toggle", "Toggled", toggleCronJob);
         }},
};

}  // namespace

ReadOnlyActions cronReadOnlyActions() { return readOnlyActions(kCronActions); }

void handleCronPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"cron", "[Cron]", PageErrorStyle::Plain, ""});
}

void handleCronApi(const Request &req, Response &res, const Body &body) {
  res.setHeader("Content-Type", "application/json");
  auto request = openJsonPost(req, res, body, ApiStyle::Json, parseCronRequest);
  if (!request) return;
  if (!dispatchAction(kCronActions, request->Action, res, *request)) reply(res, 400, "error", "Unknown action");
}

}  // namespace vt
