#include "services/services.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/logstream.h"
#include "core/out.h"
#include "core/pages.h"
#include "core/process.h"

namespace vt {
namespace {

Json toJson(const ServiceInfo &s) {
  return Json{{"name", s.Name},     {"loaded", s.Loaded},           {"active", s.Active},
              {"sub", s.Sub},       {"description", s.Description}, {"enabled", s.Enabled}};
}

void reply(Response &res, int status, std::string_view outcome, std::string_view message,
           const std::vector<ServiceInfo> &services = {}) {
  Json body{{"status", outcome}, {"message", message}};
  if (!services.empty()) {
    Json list = Json::array();
    for (const auto &s : services) list.push_back(toJson(s));
    body["services"] = std::move(list);
  }
  replyJson(res, status, body);
}

// A systemctl run with standard output and standard error in one pipe, so
// the text keeps the order in which it was written. Names go after "--": a
// name that starts with "-" is still a name.
struct Run {
  std::string output;
  std::optional<std::string> error;  // the failure text, nullopt for exit status 0
};

Run systemctl(std::string_view verb, const std::string &name) {
  SpawnOptions options;
  options.args = {"systemctl", std::string(verb), "--", name};
  options.mergeOutput = true;
  options.newSession = true;  // no terminal: systemctl never asks for a password there
  auto result = runProcess(options);
  if (!result) return {"", result.error()};
  return {std::move(result->out), exitError(*result)};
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
void fillEnabled(std::vector<ServiceInfo> &list) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < list.size();) list[i].Enabled = isEnabled(list[i].Name);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t n = 1; n < std::min(kIsEnabledParallel, list.size()); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // no thread to be had: the ones running (this one at least) do the rest
    }
  }
  work();
}

void listServices(Response &res) {
  auto services = getServices();
  if (!services) return reply(res, 200, "error", "Failed to list services: " + services.error());
  reply(res, 200, "success", fmt::format("Found {} services", services->size()), *services);
}

void changeService(Response &res, const ServiceActionRequest &request) {
  auto run = systemctl(request.Action, request.Unit);
  if (run.error) {
    sendLog(fmt::format(">>> Failed to {} {}: {}\n{}", request.Action, escapeControls(request.Name), *run.error,
                        run.output));
    return reply(res, 200, "error", fmt::format("Failed to {} {}: {}", request.Action, request.Name, *run.error));
  }
  sendLog(fmt::format(">>> Service {} {}d successfully\n{}", escapeControls(request.Name), request.Action,
                      run.output));
  reply(res, 200, "success", fmt::format("Service {} {}d successfully", request.Name, request.Action));
}

void serviceStatus(Response &res, const std::string &name) {
  auto run = systemctl("status", name);
  // A start failure printed nothing: its text is all there is to show.
  if (run.error && run.output.empty()) return reply(res, 200, "error", *run.error);
  reply(res, 200, run.error ? "error" : "success", run.output);
}

}  // namespace

std::expected<std::vector<ServiceInfo>, std::string> getServices() {
  SpawnOptions options;
  options.args = {"systemctl", "list-units", "--type=service", "--all", "--no-legend"};
  options.newSession = true;
  auto result = runProcess(options);
  if (!result) return std::unexpected(result.error());
  if (auto failure = exitError(*result)) return std::unexpected(*failure);
  auto list = parseSystemctlList(result->out);
  fillEnabled(list);
  return list;
}

void handleServicesPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"services", "[Services]", PageErrorStyle::Plain, ""});
}

void handleServicesApi(const Request &req, Response &res, const Body &body) {
  res.setHeader("Content-Type", "application/json");
  if (req.method == "GET") return listServices(res);
  if (req.method != "POST") return reply(res, 405, "error", "Method not allowed");
  auto text = body.read();
  if (!text) {
    if (text.error().status == 413) return replyBodyError(res, text.error());
    return reply(res, 400, "error", "Invalid request");
  }
  auto request = parseServiceRequest(*text);
  if (!request) return reply(res, request.error().status, "error", request.error().message);
  if (request->kind == ServiceAction::Status) return serviceStatus(res, request->Unit);
  changeService(res, *request);
}

}  // namespace vt
