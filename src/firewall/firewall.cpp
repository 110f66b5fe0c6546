#include "firewall/firewall.h"

#include <chrono>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/base/text.h"
#include "core/http/handler.h"
#include "core/panel/actions.h"
#include "core/panel/pages.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"

namespace vt {
namespace {

constexpr std::chrono::seconds kUfwLimit{60};
constexpr const char *kSshdConfig = "/etc/ssh/sshd_config";
constexpr const char *kServicesFile = "/etc/services";

// A ufw run; a failure carries ufw's own words (core/tool).
ToolRun ufw(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), "ufw");
  return runTool(std::move(args), std::move(input), kUfwLimit);
}

// Lets `port` in over TCP before the firewall goes on, unless an added rule
// already does; the failure is ufw's words (then the firewall stays off).
std::optional<std::string> allowBeforeEnabling(const std::vector<std::string> &added, const std::string &port,
                                               std::string_view what, std::string_view why) {
  if (allowsPort(added, port)) return std::nullopt;
  std::string rule = port + "/tcp";
  sendLog(fmt::format(">>> Firewall: allowing {} ({}) before enabling, so {}", rule, what, why));
  auto run = ufw({"allow", rule});
  if (!run.failure) return std::nullopt;
  sendLog(fmt::format(">>> Firewall: could not allow {}: {}; the firewall stays disabled", rule, *run.failure));
  return fmt::format("Could not allow {} ({}): {}", rule, what, *run.failure);
}

// The ports the SSH server listens on: `sshd -T` when it answers, else the
// Port lines of sshd_config; none when neither is there (no SSH to keep).
std::vector<std::string> sshPorts() {
  SpawnOptions options;
  options.args = {"sshd", "-T"};
  options.newSession = true;
  options.timeLimit = kUfwLimit;
  if (auto result = runProcess(options); result && !exitError(*result)) {
    auto ports = sshPortsFromSshdT(result->out);
    if (!ports.empty()) return ports;
  }
  auto config = readWholeFile(kSshdConfig);
  if (!config) return {};
  return sshPortsFromConfig(*config);
}

// Switching the firewall on must never shut the admin out: the panel's own
// port and the SSH ports are let in first. The failure, if any, in ufw's words.
std::optional<std::string> allowWayIn() {
  auto added = parseUfwAdded(ufw({"show", "added"}).out);
  std::string port = listenPort.empty() ? "6432" : listenPort;
  if (auto failure = allowBeforeEnabling(added, port, "this panel's port", "the panel stays reachable")) return failure;
  auto ssh = sshPorts();
  if (ssh.empty())
    sendLog(">>> Firewall: no SSH server configured (no sshd, no /etc/ssh/sshd_config): no SSH port to keep open");
  for (const auto &p : ssh) {
    if (auto failure = allowBeforeEnabling(added, p, "SSH", "SSH sessions stay open")) return failure;
  }
  return std::nullopt;
}

// The status with, on each rule that is a way in for the administrator, what
// it lets in ("lets_in": "this panel" or "SSH"): removing it may cut them off.
Json toJson(const UfwStatus &s) {
  std::string panelPort = listenPort.empty() ? "6432" : listenPort;
  std::optional<std::vector<std::string>> ssh;  // asked for once, only when there are rules
  Json rules = nullptr;
  for (const auto &r : s.Rules) {
    Json rule{{"id", r.ID},     {"to", r.To},   {"action", r.Action},
              {"from", r.From}, {"log", r.Log}, {"comment", r.Comment}};
    if (ruleLetsPortIn(r, panelPort)) {
      rule["lets_in"] = "this panel";
    } else {
      if (!ssh) ssh = sshPorts();
      for (const auto &p : *ssh) {
        if (ruleLetsPortIn(r, p)) rule["lets_in"] = "SSH";
      }
    }
    rules.push_back(std::move(rule));
  }
  return Json{{"enabled", s.Enabled}, {"rules", std::move(rules)}};
}

void replyOk(Response &res) { replyJson(res, 200, Json{{"status", "ok"}}); }

// A change that names nothing to change: nothing runs, and the answer is still
// "ok", with a word on why nothing changed.
void replyNothingToDo(Response &res, std::string_view why) {
  replyJson(res, 200, Json{{"status", "ok"}, {"warning", why}});
}

// The reply of a change; a refusal goes to the live log too, in ufw's words.
void replyUfw(Response &res, const ToolRun &run) {
  if (run.failure) {
    sendLog(">>> Firewall: ufw refused the change:\n" + *run.failure);
    return replyError(res, 200, *run.failure);
  }
  replyOk(res);
}

using FirewallHandler = void (*)(Response &, const FirewallRequest &);

void addRule(Response &res, const FirewallRequest &request) {
  const std::string &port = request.Port;
  if (port.empty()) return replyNothingToDo(res, "No port given: nothing was added");
  // Checked before ufw sees it: ufw takes no "--" and reads options such
  // as --rootdir= wherever they stand.
  auto services = readWholeFile(kServicesFile);
  if (!isValidUfwPort(port, services ? *services : std::string()))
    return replyText(res, 400,
                     fmt::format("Invalid port: {} (a number 1-65535, a range such as 6000:7000/tcp, or a service "
                                 "name from /etc/services, optionally with /tcp or /udp)",
                                 escapeControls(port)));
  replyUfw(res, ufw({"allow", port}));
}

void deleteRule(Response &res, const FirewallRequest &request) {
  if (request.ID <= 0) return replyNothingToDo(res, "No rule number above 0 given: nothing was deleted");
  replyUfw(res, ufw({"delete", std::to_string(request.ID)}, "y\n"));
}

void toggle(Response &res, const FirewallRequest &) {
  if (getUfwStatus().Enabled) return replyUfw(res, ufw({"--force", "disable"}));
  if (auto failure = allowWayIn()) return replyError(res, 200, *failure);
  replyUfw(res, ufw({"--force", "enable"}));
}

constexpr Action<FirewallHandler> kFirewallActions[] = {
    {.name = "status",
     .handler = [](Response &res, const FirewallRequest &) { replyJson(res, 200, toJson(getUfwStatus())); },
     .readOnly = true},
    {.name = "add", .handler = addRule},
    {.name = "delete", .handler = deleteRule},
    {.name = "toggle", .handler = toggle},
};

}  // namespace

ReadOnlyActions firewallReadOnlyActions() { return readOnlyActions(kFirewallActions); }

UfwStatus getUfwStatus() { return parseUfwStatus(ufw({"status", "numbered"}).out); }

void handleFirewallPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"firewall", "[Firewall]", PageErrorStyle::Plain, "Page Render"});
}

void handleFirewallApi(const Request &req, Response &res, const Body &body) {
  auto request = openJsonPost(req, res, body, ApiStyle::Text, parseFirewallRequest);
  if (!request) return;
  if (!dispatchAction(kFirewallActions, request->Action, res, *request)) replyText(res, 400, "Unknown action");
}

}  // namespace vt
