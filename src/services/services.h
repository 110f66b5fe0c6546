// The services tool: the machine's service units, their boot state, and
// start / stop / restart / enable / disable / status of one unit.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "services/parse.h"

namespace vt {

// How many is-enabled calls of a single unit a listing runs at once (for the
// units that the one call for all of them could not answer).
inline constexpr std::size_t kIsEnabledParallel = 8;

// Every service unit systemctl lists, each with its boot state; the error
// text of the list command when it failed.
std::expected<std::vector<ServiceInfo>, std::string> getServices();

void handleServicesPage(const Request &req, Response &res, const Body &body);
void handleServicesApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
