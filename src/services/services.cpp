#include "services/services.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/base/out.h"
#include "core/http/handler.h"
#include "core/panel/pages.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"
#include "core/system/unit_events.h"

namespace vt {
namespace {

Json toJson(const ServiceInfo &s) {
  return Json{{"name", s.Name}, {"loaded", s.Loaded},           {"active", s.Active},
              {"sub", s.Sub},   {"description", s.Description}, {"enabled", s.Enabled}};
}

void reply(Response &res, int status, std::string_view outcome, std::string_view message,
           const std::vector<ServiceInfo> &services = {}) {
  Json more = Json::object();
  if (!services.empty()) {
    Json list = Json::array();
    for (const auto &s : services) list.push_back(toJson(s));
    more["services"] = std::move(list);
  }
  replyResult(res, status, outcome, message, more);
}

bool isEnabled(const std::string &name) {
  SpawnOptions options;
  options.args = {"systemctl", "is-enabled", "--", name + ".service"};
  options.newSession = true;
  auto result = runProcess(options);
  return result && parseIsEnabled(result->out);
}

// One is-enabled call per unit, as many as kIsEnabledParallel at a time;
// each answer lands in its own unit, so the outcome is that of the calls
// made one after another.
void fillEnabledOneByOne(std::vector<ServiceInfo> &list, const std::vector<std::size_t> &which) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < which.size();)
      list[which[i]].Enabled = isEnabled(list[which[i]].Name);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t n = 1; n < std::min(kIsEnabledParallel, which.size()); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // no thread to be had: the ones running (this one at least) do the rest
    }
  }
  work();
}

// One is-enabled call for every unit at once. systemctl stops at the first
// unit it cannot answer (a unit listed as not-found has no unit file), so
// those go last; whatever that call left unanswered gets a call of its own,
// with the same answer a call per unit would have given.
void fillEnabled(std::vector<ServiceInfo> &list) {
  std::vector<std::size_t> asked, alone;
  for (std::size_t i = 0; i < list.size(); ++i) (isUnitName(list[i].Name + ".service") ? asked : alone).push_back(i);
  std::ranges::stable_partition(asked, [&](std::size_t i) { return list[i].Loaded != "not-found"; });
  if (!asked.empty()) {
    std::vector<std::string> units;
    for (auto i : asked) units.push_back(list[i].Name + ".service");
    SpawnOptions options;
    options.args = {"systemctl", "is-enabled", "--"};
    options.args.insert(options.args.end(), units.begin(), units.end());
    options.newSession = true;
    auto run = runProcess(options);
    auto answers =
        run ? parseIsEnabledRun(units, run->out, run->err) : std::vector<std::optional<std::string>>(units.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (answers[k]) list[asked[k]].Enabled = parseIsEnabled(*answers[k]);
      else alone.push_back(asked[k]);
    }
  }
  std::ranges::sort(alone);
  fillEnabledOneByOne(list, alone);
}

void listServices(Response &res) {
  auto services = getServices();
  if (!services)
    return replyResult(res, 200, "error", "Failed to list services: " + services.error().exitText,
                       Json{{"output", services.error().words}});
  reply(res, 200, "success", fmt::format("Found {} services", services->size()), *services);
}

// systemctl's output and errors in the order written; the unit name after
// "--", so a name that starts with "-" is still a name. A failure's message
// carries the exit status, systemctl's own words (and the unit's log lines
// when the job failed) go in `output`.
void changeService(Response &res, const ServiceActionRequest &request) {
  auto run = runSystemctl(request.Action, request.Unit);
  // Whatever came of it, the unit may be in another state now.
  unitChanged(request.Unit);
  auto texts = serviceActionTexts(request.Action, request.Name, run);
  sendLog(texts.logLine);
  if (run.failure) return replyResult(res, 200, "error", texts.message, Json{{"output", texts.output}});
  reply(res, 200, "success", texts.message);
}

void serviceStatus(Response &res, const std::string &name) {
  SpawnOptions options;
  options.args = {"systemctl", "status", "--", name};
  options.mergeOutput = true;
  auto run = runTool(std::move(options));
  // An inactive unit still prints its status (exit status 3): that text is the answer.
  if (run.failure && run.out.empty()) return reply(res, 200, "error", *run.failure);
  reply(res, 200, run.failure ? "error" : "success", run.out);
}

// How many journal lines the details show, and how long each tool may take.
constexpr int kJournalLines = 200;
constexpr auto kDetailsLimit = std::chrono::seconds(15);

// `systemctl status` of the unit and its last journal lines. systemctl
// exits 0 to 3 for a unit it knows (3: not running) and prints its state
// then; 4 and above is a unit it cannot show, answered in its own words. A
// journal that cannot be read leaves the status standing, with journalctl's
// words beside it.
void serviceDetails(Response &res, const ServiceActionRequest &request) {
  SpawnOptions status;
  status.args = {"systemctl", "status", "--no-pager", "--full", "--", request.Unit};
  status.mergeOutput = true;
  status.newSession = true;
  status.timeLimit = kDetailsLimit;
  auto shown = runProcess(status);
  if (!shown)
    return reply(res, 200, "error", fmt::format("Failed to read the status of {}: {}", request.Name, shown.error()));
  if (shown->exitCode < 0 || shown->exitCode > 3) {
    auto words = toolOutcome(std::move(shown)).failure.value_or("no status");
    return reply(res, 200, "error", fmt::format("Failed to read the status of {}: {}", request.Name, words));
  }
  auto journal = runTool({"journalctl", "-u", request.Unit, "-n", std::to_string(kJournalLines), "--no-pager"},
                         std::nullopt, kDetailsLimit);
  Json details{{"unit", request.Unit}, {"status", shown->out}, {"journal", journal.out}};
  if (journal.failure) details["journal_error"] = *journal.failure;
  replyJson(res, 200, Json{{"status", "success"}, {"message", ""}, {"details", std::move(details)}});
}

}  // namespace

std::expected<std::vector<ServiceInfo>, ListFailure> getServices() {
  auto run = runTool({"systemctl", "list-units", "--type=service", "--all", "--no-legend"});
  if (run.failure) return std::unexpected(ListFailure{run.exitText.value_or(*run.failure), *run.failure});
  auto list = parseSystemctlList(run.out);
  fillEnabled(list);
  return list;
}

ReadOnlyActions servicesReadOnlyActions() { return readOnlyActions(kServiceActions); }

void handleServicesPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"services", "[Services]", PageErrorStyle::Plain, ""});
}

void handleServicesApi(const Request &req, Response &res, const Body &body) {
  res.setHeader("Content-Type", "application/json");
  if (req.method == "GET") return listServices(res);
  auto text = openPost(req, res, body, ApiStyle::Json);
  if (!text) return;
  auto request = parseServiceRequest(*text);
  if (!request) return reply(res, request.error().status, "error", request.error().message);
  if (request->kind == ServiceAction::Status) return serviceStatus(res, request->Unit);
  if (request->kind == ServiceAction::Details) return serviceDetails(res, *request);
  changeService(res, *request);
}

}  // namespace vt
