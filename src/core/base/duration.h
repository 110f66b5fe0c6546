// Times as the panel writes them: elapsed times as every diagnostic line
// prints them (850ns, 12.5µs, 153.210456ms, 2.5s, 1m4.25s, 2h0m1s), and
// points in time in UTC as its records and replies carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vt {

std::string formatDuration(std::chrono::nanoseconds elapsed);

// Seconds since the epoch in UTC, RFC 3339: "2027-03-16T18:20:00Z".
std::string rfc3339(std::int64_t seconds);

}  // namespace vt
