// The services tool: the machine's service units, their boot state, and
// start / stop / restart / enable / disable / status of one unit.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "services/parse.h"

namespace vt {

// How many is-enabled calls of a single unit a listing runs at once (for the
// units that the one call for all of them could not answer).
inline constexpr std::size_t kIsEnabledParallel = 8;

// Why the list command failed: its error text ("exit status 1") and its own words.
struct ListFailure {
  std::string exitText;
  std::string words;
};

// Every service unit systemctl lists, each with its boot state.
std::expected<std::vector<ServiceInfo>, ListFailure> getServices();

void handleServicesPage(const Request &req, Response &res, const Body &body);
void handleServicesApi(const Request &req, Response &res, const Body &body);
// The actions of handleServicesApi that only read (the audit skips them).
ReadOnlyActions servicesReadOnlyActions();

}  // namespace vt
