// GET /metrics in the Prometheus text exposition format (0.0.4): the machine
// under the node exporter's names and labels, so that existing dashboards
// work unchanged, and the panel's own under vantorel_ and process_. Pure: a
// Scrape record in, the text out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/http/http_stats.h"
#include "core/system/procfs.h"

namespace vt {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Scrape {
  double time = 0;  // Unix seconds
  long ticksPerSecond = 100;
  ProcStat stat;
  struct MemField {
    std::string name;  // as /proc/meminfo names it: "Active(anon)"
    std::uint64_t value = 0;
    bool bytes = true;
  };
  std::vector<MemField> memory;
  std::optional<LoadAvg> load;
  struct Filesystem {
    std::string device, fsType, mountPoint;
    FsStats stats;
  };
  std::vector<Filesystem> filesystems;
  struct Disk {
    std::string name;
    std::uint64_t reads = 0, readBytes = 0, writes = 0, writtenBytes = 0, ioMillis = 0;
  };
  std::vector<Disk> disks;
  struct NetDev {
    std::string name;
    std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDropped = 0;
    std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDropped = 0;
  };
  std::vector<NetDev> interfaces;
  int processes = 0;

  // The panel.
  HttpStats http;
  std::size_t sessions = 0, runningJobs = 0, liveLogClients = 0;
  std::size_t historySeries = 0, historyBytes = 0;
  SelfStat self;
  std::uint64_t openFds = 0, maxFds = 0;
};

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);
// A /proc/meminfo name as the node exporter writes it: "Active(anon)" is "Active_anon".
std::string memInfoMetricName(std::string_view name, bool bytes);

std::string formatPrometheus(const Scrape &scrape);

}  // namespace vt
