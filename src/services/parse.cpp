#include "services/parse.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/base/json.h"
#include "core/base/out.h"
#include "core/base/text.h"

namespace vt {
namespace {

constexpr std::string_view kServiceSuffix = ".service";

// The marker systemctl writes in front of a failed or not-found unit.
bool isStatusMarker(std::string_view field) { return field == "\u25CF" || field == "*"; }

}  // namespace

std::vector<ServiceInfo> parseSystemctlList(std::string_view output) {
  std::vector<ServiceInfo> list;
  forEachLine(output, [&](std::string_view line) {
    auto f = splitFields(line);
    if (!f.empty() && isStatusMarker(f.front())) f.erase(f.begin());
    if (f.size() < 4) return;
    ServiceInfo s;
    std::string_view name = f[0];
    if (name.ends_with(kServiceSuffix)) name.remove_suffix(kServiceSuffix.size());
    s.Name = std::string(name);
    s.Loaded = std::string(f[1]);
    s.Active = std::string(f[2]);
    s.Sub = std::string(f[3]);
    for (std::size_t i = 4; i < f.size(); ++i) {
      if (i > 4) s.Description += ' ';
      s.Description += f[i];
    }
    list.push_back(std::move(s));
  });
  return list;
}

bool parseIsEnabled(std::string_view output) { return trimBlanks(output) == "enabled"; }

std::vector<std::optional<std::string>> parseIsEnabledRun(const std::vector<std::string> &units, std::string_view out,
                                                          std::string_view err) {
  std::vector<std::optional<std::string>> answers(units.size());
  std::vector<std::string_view> lines;
  bool matchable = true;
  forEachLine(out, [&](std::string_view line) {
    auto words = splitFields(line);
    if (words.size() != 1) matchable = false;
    else lines.push_back(words.front());
  });
  if (!matchable || lines.size() > units.size()) return answers;

  // The SysV units systemctl named, answered before the others in the order given.
  constexpr std::string_view kSysv = " is not a native service, redirecting to systemd-sysv-install.";
  std::vector<bool> sysv(units.size(), false);
  forEachLine(err, [&](std::string_view line) {
    line = trimBlanks(line);
    if (!line.ends_with(kSysv)) return;
    line.remove_suffix(kSysv.size());
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i] == line) sysv[i] = true;
  });
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < units.size(); ++i)
    if (sysv[i]) order.push_back(i);
  for (std::size_t i = 0; i < units.size(); ++i)
    if (!sysv[i]) order.push_back(i);
  for (std::size_t k = 0; k < lines.size(); ++k) answers[order[k]] = std::string(lines[k]);
  return answers;
}

std::expected<ServiceActionRequest, RequestError> parseServiceRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(RequestError{400, "Invalid request"});
  auto action = memberString(*doc, "action");
  auto name = memberString(*doc, "name");
  if (!action || !name) return std::unexpected(RequestError{400, "Invalid request"});
  ServiceActionRequest request;
  request.Action = action->value_or("");
  request.Name = name->value_or("");
  if (request.Name.empty()) return std::unexpected(RequestError{400, "Service name is required"});
  // No program argument can carry a NUL byte: such a name can name no unit.
  // A pattern would let systemctl act on every loaded unit that matches it.
  if (request.Name.find_first_of(std::string_view("\0*?[", 4)) != std::string::npos)
    return std::unexpected(RequestError{400, "Invalid service name"});
  // systemctl adds ".service" to a name without a unit type suffix, as here;
  // a target, socket, timer ... is no service of this page.
  static constexpr std::string_view kUnitTypes[] = {".service", ".socket", ".device", ".mount", ".automount", ".swap",
                                                    ".target",  ".path",   ".timer",  ".slice", ".scope"};
  request.Unit = request.Name;
  auto suffix = std::find_if(std::begin(kUnitTypes), std::end(kUnitTypes),
                             [&](std::string_view type) { return request.Name.ends_with(type); });
  if (suffix == std::end(kUnitTypes)) request.Unit += ".service";
  else if (*suffix != ".service") return std::unexpected(RequestError{400, "Only services can be managed here"});
  // Units whose whole job is to take the machine down: starting one is a
  // reboot or a power-off, which the page must not be a side door to.
  static constexpr std::string_view kStopsTheMachine[] = {"systemd-reboot.service",      "systemd-poweroff.service",
                                                          "systemd-halt.service",        "systemd-kexec.service",
                                                          "systemd-soft-reboot.service", "systemd-exit.service"};
  auto row = findAction(kServiceActions, request.Action);
  if (!row) return std::unexpected(RequestError{400, "Unknown action: " + request.Action});
  request.kind = row->handler;
  if ((request.kind == ServiceAction::Start || request.kind == ServiceAction::Restart) &&
      std::ranges::find(kStopsTheMachine, request.Unit) != std::end(kStopsTheMachine))
    return std::unexpected(RequestError{400, request.Unit + " stops the machine: it is not started from here"});
  if (request.kind == ServiceAction::Details && !isUnitName(request.Unit))
    return std::unexpected(
        RequestError{400, "Invalid service name: letters, digits and :-_.@\\ only, not starting with -"});
  return request;
}

bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":-_.@\\").find(c) != std::string_view::npos;
  });
}

ServiceActionTexts serviceActionTexts(std::string_view action, std::string_view name, const ToolRun &run) {
  std::string shown = escapeControls(name);
  if (!run.failure) {
    std::string message = fmt::format("Service {} {}d successfully", name, action);
    return {message, "", fmt::format(">>> Service {} {}d successfully\n{}", shown, action, run.out)};
  }
  std::string status = run.exitText.value_or(*run.failure);
  std::string log = fmt::format(">>> Failed to {} {}: {}\n{}", action, shown, status, run.out);
  // systemctl's words are its output's last lines, unless the unit's own log
  // lines stood in for its pointer to `systemctl status`: those come after.
  if (*run.failure != status && *run.failure != lastLines(run.out)) log += "\n" + *run.failure;
  return {fmt::format("Failed to {} {}: {}", action, name, status), *run.failure, std::move(log)};
}

}  // namespace vt
