// What the HTTP server tells of its traffic, for the panel's own metrics:
// the connections open now, and every answered request by route and status
// with how long its handler took. The server calls the three recorders (a
// few atomic or briefly locked updates per request); anyone reads a copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

void httpConnectionOpened();
void httpConnectionClosed();
// `route` is the route table's path that served the request ("/api/jobs/",
// "/" for the catch-all), so the set of names stays as small as the table.
void httpRequestDone(std::string_view route, int status, std::chrono::nanoseconds elapsed);

// Upper bounds of the duration histogram, in seconds (a last bucket takes the rest).
inline constexpr std::array<double, 11> kHttpDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct HttpRequestCount {
  std::string route;
  int status = 0;
  std::uint64_t count = 0;
};
struct HttpDurations {
  std::string route;
  std::array<std::uint64_t, kHttpDurationBounds.size() + 1> buckets{};  // each its own, not cumulative
  double sumSeconds = 0;
  std::uint64_t count = 0;
};
struct HttpStats {
  std::int64_t openConnections = 0;
  std::vector<HttpRequestCount> requests;  // by route, then status
  std::vector<HttpDurations> durations;    // by route
};
HttpStats httpStats();

}  // namespace vt
