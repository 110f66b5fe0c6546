// The machine's history as the panel keeps it: one series per measured value
// (a disk, interface or file system has its own), each with two rings: the
// 10-second points of the last 24 hours and the 5-minute roll-ups (average,
// minimum, maximum) of the last 30 days. Pure: samples in, points out; the
// whole of it round-trips through save and load.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/ring.h"

namespace vt {

struct SeriesInfo {
  std::string name;                   // "cpu", "net_rx:eth0", "fs_avail:/home"
  std::string family;                 // "cpu", "net_rx", "fs_avail"
  std::string unit;                   // "ratio", "load", "bytes", "bytes_per_second", "processes"
  std::string labelName, labelValue;  // "device"/"eth0", "mountpoint"/"/home"; empty for a machine-wide value
};

// One value of one sample.
struct Reading {
  std::string_view family, unit, labelName, labelValue;
  double value = 0;
};

// What a query answers for one series: [time, value] points, or for the
// 5-minute points [time, average, minimum, maximum].
struct SeriesPoints {
  SeriesInfo info;
  std::vector<std::array<double, 4>> points;
};

struct HistoryReply {
  int step = 10;
  std::vector<SeriesPoints> series;
};

// The increase of a counter between two readings. A counter that went down
// wrapped (at 2^32 for one that was in the upper half of a 32-bit counter's
// range, at 2^64 near the top of that) or was reset (the interface was made
// anew): a reset gives nothing, since when it happened is unknown.
std::optional<std::uint64_t> counterIncrease(std::uint64_t before, std::uint64_t now);

class History {
 public:
  static constexpr int kStep = 10;
  static constexpr int kRollupStep = 300;
  static constexpr std::int64_t kFineSeconds = 24 * 3600;
  static constexpr std::int64_t kKeepSeconds = 30 * 24 * 3600;

  // A sample taken at `time` (Unix seconds). A series seen for the first
  // time is made; one not seen for 30 days goes.
  void record(std::int64_t time, const std::vector<Reading> &readings);

  std::vector<SeriesInfo> list() const;
  std::size_t size() const { return series_.size(); }
  // The points of the last `range` seconds up to `now`, 10-second ones up to
  // 24 hours and 5-minute ones beyond. A name is a series' own ("net_rx:eth0")
  // or its family ("net_rx": every interface).
  HistoryReply query(const std::vector<std::string> &names, std::int64_t range, std::int64_t now) const;

  std::size_t memoryBytes() const;
  std::string save() const;
  // nullopt for text that is not a history of this version.
  static std::optional<History> load(std::string_view data);

 private:
  struct Rollup {
    std::int64_t slot = -1;
    double sum = 0, min = 0, max = 0;
    std::uint32_t count = 0;
  };
  struct Series {
    SeriesInfo info;
    std::int64_t lastSeen = 0;
    Rollup rollup;
    Ring fine{360, 25, 1};    // 10 s × 360 = 1 h per block, 24 h and the hour being written
    Ring coarse{72, 121, 3};  // 5 min × 72 = 6 h per block, 30 days and the block being written
  };
  static void flushRollup(Series &s);
  std::map<std::string, std::unique_ptr<Series>, std::less<>> series_;
};

}  // namespace vt
