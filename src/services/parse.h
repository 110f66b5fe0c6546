// What systemctl prints about service units, turned into records, and the
// requests of the services API.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panel/actions.h"
#include "core/system/tool.h"

namespace vt {

struct ServiceInfo {
  std::string Name;         // "name": the unit without ".service"
  std::string Loaded;       // "loaded"
  std::string Active;       // "active"
  std::string Sub;          // "sub"
  std::string Description;  // "description": words joined by single spaces
  bool Enabled = false;     // "enabled": filled from is-enabled, not from the listing
};

// Output of `systemctl list-units --type=service --all --no-legend`, in the
// order listed. The status marker that systemctl puts before a failed or
// not-found unit ("●", or "*" outside a UTF-8 locale) is dropped; lines with
// fewer than four fields are skipped.
std::vector<ServiceInfo> parseSystemctlList(std::string_view output);

// Whether the standard output of `systemctl is-enabled UNIT` says the unit
// starts at boot: exactly "enabled" once trimmed.
bool parseIsEnabled(std::string_view output);

// What one `systemctl is-enabled -- UNIT...` run answered for each unit it
// was given, in the order given: the unit's own line of standard output, or
// nullopt where the run gave none. systemctl prints one word per unit and
// stops at the first unit it cannot answer, so the answers are a prefix of
// the list. A unit with no unit file but a SysV script is answered first, out
// of order, and named on standard error ("NAME is not a native service,
// redirecting to systemd-sysv-install."); those lines go to those units.
// Output that cannot be matched to the units line by line (more lines than
// units, an empty line or one of several words) answers none of them.
std::vector<std::optional<std::string>> parseIsEnabledRun(const std::vector<std::string> &units, std::string_view out,
                                                          std::string_view err);

// The things a POST can ask for. Details: the status text and the unit's last
// journal lines.
enum class ServiceAction { Start, Stop, Restart, Enable, Disable, Status, Details };

// The action words and the kind each asks for; status and details only read.
inline constexpr Action<ServiceAction> kServiceActions[] = {
    {.name = "start", .handler = ServiceAction::Start},
    {.name = "stop", .handler = ServiceAction::Stop},
    {.name = "restart", .handler = ServiceAction::Restart},
    {.name = "enable", .handler = ServiceAction::Enable},
    {.name = "disable", .handler = ServiceAction::Disable},
    {.name = "status", .handler = ServiceAction::Status, .readOnly = true},
    {.name = "details", .handler = ServiceAction::Details, .readOnly = true},
};

struct ServiceActionRequest {
  std::string Action;  // "action": the word as sent
  std::string Name;    // "name": as sent, for messages
  std::string Unit;    // the unit systemctl is given: Name, with ".service" added when it has no unit suffix
  ServiceAction kind = ServiceAction::Status;
};

// A request that is refused before anything runs: the status and the message.
struct RequestError {
  int status;
  std::string message;
};

// The body of a POST, checked in the order the API answers: not decodable,
// no name (or one holding a NUL byte or a glob character), a unit of another
// type than a service ("Only services can be managed here"), then an unknown
// action word. "details" also wants a name of unit-name form (isUnitName):
// journalctl takes it as an option's value, with no "--" before it.
std::expected<ServiceActionRequest, RequestError> parseServiceRequest(std::string_view body);

// What a start, stop, restart, enable or disable said, from its run: the
// reply's message ("Service NAME ACTIONd successfully", or "Failed to ACTION
// NAME: exit status N"), systemctl's own words on a failure (the reply's
// `output`, empty on success), and the one log line (the message after ">>> ",
// then the command's output, then on a failure the words when the output
// does not already end with them).
struct ServiceActionTexts {
  std::string message;
  std::string output;
  std::string logLine;
};
ServiceActionTexts serviceActionTexts(std::string_view action, std::string_view name, const ToolRun &run);

// A unit name as systemd writes one: letters, digits and ":-_.@\\", at most
// 256 characters, not starting with "-" (so no program reads it as an option).
bool isUnitName(std::string_view name);

}  // namespace vt
