// Elapsed times as every diagnostic line prints them: 850ns, 12.5µs,
// 153.210456ms, 2.5s, 1m4.25s, 2h0m1s.
#pragma once

#include <chrono>
#include <string>

namespace vt {

std::string formatDuration(std::chrono::nanoseconds elapsed);

}  // namespace vt
