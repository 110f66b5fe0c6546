// Server-sent events: the text of one event, and the heartbeat.
#pragma once

#include <string>
#include <string_view>

namespace vt {

// One server-sent event: a "data: " field per line (lines end at CR, LF or
// CRLF), then an empty line.
std::string formatEvent(std::string_view line);
inline constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

}  // namespace vt
