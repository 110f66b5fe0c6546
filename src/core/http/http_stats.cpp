/*
 * Keeps process-wide traffic counts and hands out a copy of them. The connection gauge is a lone
 * atomic, while the per-route tallies share one mutex, so a snapshot never catches a request half
 * recorded.
 */
#include "core/http/http_stats.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace vt {
namespace {

std::atomic<std::int64_t> openConnections{0};

struct RouteTally {
  std::map<int, std::uint64_t> byStatus;
  HttpDurations durations;
};

std::mutex tallyMu;
// Keyed by the route table's own strings; std::less<> finds them by view without a copy.
std::map<std::string, RouteTally, std::less<>> tallies;

}  // namespace

void httpConnectionOpened() { openConnections.fetch_add(1, std::memory_order_relaxed); }
void httpConnectionClosed() { openConnections.fetch_sub(1, std::memory_order_relaxed); }

void httpRequestDone(std::string_view route, int status, std::chrono::nanoseconds elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // The first bound not below the time is chosen, so bounds are inclusive: 0.005 s lands in bucket
  // 0, 0.03 s in bucket 3, and times over 10 s in the last, index 11.
  auto bucket = static_cast<std::size_t>(
      std::lower_bound(kHttpDurationBounds.begin(), kHttpDurationBounds.end(), seconds) - kHttpDurationBounds.begin());
  std::lock_guard lock(tallyMu);
  auto it = tallies.find(route);
  if (it == tallies.end()) it = tallies.emplace(std::string(route), RouteTally{}).first;
  ++it->second.byStatus[status];
  HttpDurations &d = it->second.durations;
  ++d.buckets[bucket];
  d.sumSeconds += seconds;
  ++d.count;
}

HttpStats httpStats() {
  HttpStats stats;
  stats.openConnections = openConnections.load(std::memory_order_relaxed);
  std::lock_guard lock(tallyMu);
  for (const auto &[route, tally] : tallies) {
    for (const auto &[status, count] : tally.byStatus) stats.requests.push_back({route, status, count});
    stats.durations.push_back(tally.durations);
    // The stored tally's own `route` stays empty; the map key supplies it here.
    stats.durations.back().route = route;
  }
  return stats;
}

}  // namespace vt
