#include "firewall/firewall.h"

#include <fmt/core.h>

#include <chrono>

#include "core/config.h"
#include "core/logstream.h"
#include "core/pages.h"
#include "core/process.h"

namespace vt {
namespace {

constexpr std::chrono::seconds kUfwLimit{60};

struct UfwRun {
  std::string out;
  std::optional<std::string> failure;
};

UfwRun ufw(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  SpawnOptions options;
  options.args = {"ufw"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.input = std::move(input);
  options.newSession = true;
  options.timeLimit = kUfwLimit;
  auto result = runProcess(options);
  if (!result) return {{}, result.error()};
  return {std::move(result->out), exitError(*result)};
}

Json toJson(const UfwStatus &s) {
  Json rules = nullptr;
  for (const auto &r : s.Rules) rules.push_back(Json{{"id", r.ID}, {"to", r.To}, {"action", r.Action}, {"from", r.From}});
  return Json{{"enabled", s.Enabled}, {"rules", std::move(rules)}};
}

// Switching the firewall on must never shut the admin out of this panel:
// unless an added rule already lets its port in, one is added first. False
// when that failed (then the firewall stays off).
bool allowPanelPort() {
  std::string port = listenPort.empty() ? "6432" : listenPort;
  if (allowsPort(parseUfwAdded(ufw({"show", "added"}).out), port)) return true;
  std::string rule = port + "/tcp";
  sendLog(fmt::format(">>> Firewall: allowing {} (this panel's port) before enabling, so the panel stays reachable", rule));
  if (auto failure = ufw({"allow", rule}).failure) {
    sendLog(fmt::format(">>> Firewall: could not allow {}: {}; the firewall stays disabled", rule, *failure));
    return false;
  }
  return true;
}

void replyOk(Response &res) { replyJson(res, 200, Json{{"status", "ok"}}); }

}  // namespace

UfwStatus getUfwStatus() { return parseUfwStatus(ufw({"status", "numbered"}).out); }

void handleFirewallPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"firewall", "[Firewall]", PageErrorStyle::Plain, "Page Render"});
}

void handleFirewallApi(const Request &req, Response &res, const Body &body) {
  if (req.method != "POST") return replyText(res, 405, "Method not allowed");
  auto text = body.read();
  if (!text) return replyBodyError(res, text.error());
  auto request = parseFirewallRequest(*text);
  if (!request) return replyText(res, 400, request.error());
  const std::string &action = request->Action;
  if (action == "status") return replyJson(res, 200, toJson(getUfwStatus()));
  if (action == "add") {
    const std::string &port = request->Port;
    // ufw takes no "--", and reads options such as --rootdir= wherever they stand.
    if (port.starts_with('-') || port.find('\0') != std::string::npos) return replyText(res, 400, "Invalid port");
    if (!port.empty()) (void)ufw({"allow", port});
    return replyOk(res);
  }
  if (action == "delete") {
    if (request->ID > 0) (void)ufw({"delete", std::to_string(request->ID)}, "y\n");
    return replyOk(res);
  }
  if (action == "toggle") {
    if (getUfwStatus().Enabled) (void)ufw({"--force", "disable"});
    else if (allowPanelPort()) (void)ufw({"--force", "enable"});
    return replyOk(res);
  }
  replyText(res, 400, "Unknown action");
}

}  // namespace vt
