#include "services/parse.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"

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

bool parseIsEnabled(std::string_view output) {
  return trimBlanks(output) == "enabled";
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
  static constexpr struct {
    std::string_view word;
    ServiceAction kind;
  } kActions[] = {
      {"start", ServiceAction::Start},   {"stop", ServiceAction::Stop},       {"restart", ServiceAction::Restart},
      {"enable", ServiceAction::Enable}, {"disable", ServiceAction::Disable}, {"status", ServiceAction::Status},
      {"details", ServiceAction::Details},
  };
  for (const auto &a : kActions) {
    if (request.Action == a.word) {
      request.kind = a.kind;
      if (a.kind == ServiceAction::Details && !isUnitName(request.Unit))
        return std::unexpected(RequestError{
            400, "Invalid service name: letters, digits and :-_.@\\ only, not starting with -"});
      return request;
    }
  }
  return std::unexpected(RequestError{400, "Unknown action: " + request.Action});
}

bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":-_.@\\").find(c) != std::string_view::npos;
  });
}

}  // namespace vt
