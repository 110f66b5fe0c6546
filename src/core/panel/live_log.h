// The live log as browsers receive it: /api/logs, a server-sent event per line.
#pragma once

#include <string>
#include <string_view>

#include "core/http/http.h"

namespace vt {

// One server-sent event: a "data: " field per line (lines end at CR, LF or
// CRLF), then an empty line.
std::string formatEvent(std::string_view line);
inline constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

void handleLogStream(const Request &req, Response &res, const Body &body);

}  // namespace vt
