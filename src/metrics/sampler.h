// One sample of the machine every 10 s: processor shares, load, memory,
// swap, each real file system's size and free space, each disk's and
// interface's throughput (counters turned into rates), the processes and the
// panel's own resident memory. Reads /proc and statvfs into buffers it keeps.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/system/procfs.h"
#include "metrics/history.h"

namespace vt {

class Sampler {
 public:
  // The readings at `time` (Unix seconds), valid until the next call. The
  // first sample has no rates: a rate needs two readings.
  const std::vector<Reading> &sample(std::int64_t time);

 private:
  // The rate of a counter named `key` since its last reading, or nothing.
  std::optional<double> rate(const std::string &key, std::uint64_t value, std::int64_t time);
  void add(std::string_view family, std::string_view unit, double value, std::string_view labelName = {},
           std::string labelValue = {});

  ProcReader reader_;
  ProcStat stat_;
  std::optional<CpuTimes> lastCpu_;
  struct Last {
    std::uint64_t value = 0;
    std::int64_t time = 0;
  };
  std::map<std::string, Last, std::less<>> counters_;
  std::vector<Reading> readings_;
  std::deque<std::string> labels_;  // what the readings' label views point at
  std::string key_;
};

}  // namespace vt
