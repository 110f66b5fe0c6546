/*
 * Turns the kernel's running totals and current figures into one flat list of readings per call.
 * Load and memory are reported as they stand, while processor ticks, disk bytes and network bytes
 * are compared with what the previous call left in lastCpu_ and counters_. A source that cannot be
 * read drops its own readings without stopping the rest. Calls share buffers and baselines, so
 * they must not overlap.
 */
#include "metrics/sampler.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vt {

// labelValue is moved into labels_, where the reading's label view points; a deque, because
// growing it at the end leaves the earlier strings where they are.
void Sampler::add(std::string_view family, std::string_view unit, double value, std::string_view labelName,
                  std::string labelValue) {
  std::string_view label;
  if (!labelValue.empty()) label = labels_.emplace_back(std::move(labelValue));
  readings_.push_back({family, unit, labelName, label, value});
}

std::optional<double> Sampler::rate(const std::string &key, std::uint64_t value, std::int64_t time) {
  auto it = counters_.find(key);
  if (it == counters_.end()) {
    counters_.emplace(key, Last{value, time});
    return std::nullopt;
  }
  // The new value becomes the baseline whatever follows, so a call that gives no rate still
  // prepares the next one. An increase of 5000 between times 100 and 110 gives 500 per second.
  Last last = std::exchange(it->second, Last{value, time});
  if (time <= last.time) return std::nullopt;
  auto increase = counterIncrease(last.value, value);
  if (!increase) return std::nullopt;
  return static_cast<double>(*increase) / static_cast<double>(time - last.time);
}

const std::vector<Reading> &Sampler::sample(std::int64_t time) {
  readings_.clear();
  labels_.clear();

  if (auto text = reader_.read("/proc/stat"); text && parseProcStat(*text, stat_)) {
    const CpuTimes &now = stat_.all;
    if (lastCpu_) {
      const CpuTimes &was = *lastCpu_;
      // A field that went back (a processor taken offline takes its ticks along) gives no share this time.
      bool back = now.user < was.user || now.nice < was.nice || now.system < was.system || now.idle < was.idle ||
                  now.iowait < was.iowait || now.irq < was.irq || now.softirq < was.softirq || now.steal < was.steal;
      // Both totals become doubles before the subtraction, so a smaller new total goes negative
      // instead of wrapping.
      double total = static_cast<double>(now.total()) - static_cast<double>(was.total());
      // Without the test on back, the unsigned a - b in share could wrap to a huge number. If 1000
      // ticks passed, 700 of them idle and 50 in iowait, idle is 0.75 and cpu 0.25.
      if (!back && total > 0) {
        auto share = [&](std::uint64_t a, std::uint64_t b) { return static_cast<double>(a - b) / total; };
        double idle = share(now.idle, was.idle) + share(now.iowait, was.iowait);
        add("cpu", "ratio", 1.0 - idle);
        add("cpu_user", "ratio", share(now.user, was.user) + share(now.nice, was.nice));
        add("cpu_system", "ratio",
            share(now.system, was.system) + share(now.irq, was.irq) + share(now.softirq, was.softirq));
        add("cpu_iowait", "ratio", share(now.iowait, was.iowait));
        add("cpu_steal", "ratio", share(now.steal, was.steal));
      }
    }
    // Stored even when no shares were given, so the next sample measures from here.
    lastCpu_ = now;
  }

  if (auto text = reader_.read("/proc/loadavg")) {
    if (auto load = parseLoadAvg(*text)) {
      add("load1", "load", load->one);
      add("load5", "load", load->five);
      add("load15", "load", load->fifteen);
    }
  }

  if (auto text = reader_.read("/proc/meminfo")) {
    MemInfo m = parseMemInfoBytes(*text);
    if (m.hasTotal) {
      // Without an available figure the sum of free, buffers and cached stands in. The std::min
      // below keeps the unsigned subtraction from wrapping should either exceed the total.
      std::uint64_t available = m.hasAvailable ? m.available : m.free + m.buffers + m.cached;
      add("mem_total", "bytes", static_cast<double>(m.total));
      add("mem_available", "bytes", static_cast<double>(available));
      add("mem_used", "bytes", static_cast<double>(m.total - std::min(available, m.total)));
      // What free(1) calls buff/cache.
      add("mem_cached", "bytes", static_cast<double>(m.buffers + m.cached + m.reclaimable));
      add("swap_used", "bytes", static_cast<double>(m.swapTotal - std::min(m.swapFree, m.swapTotal)));
    }
  }

  if (auto text = reader_.read("/proc/self/mounts")) {
    for (const MountEntry &m : realFilesystems(parseMounts(*text))) {
      auto fs = readFsStats(m.mountPoint);
      if (!fs) continue;
      add("fs_size", "bytes", static_cast<double>(fs->size), "mountpoint", m.mountPoint);
      add("fs_avail", "bytes", static_cast<double>(fs->avail), "mountpoint", m.mountPoint);
    }
  }

  if (auto text = reader_.read("/proc/diskstats")) {
    forEachDiskStat(*text, [&](const DiskStat &d) {
      if (!isWholeDisk(d.name)) return;
      std::string name(d.name);
      // The prefixes keep reads, writes and the two network directions apart in the one counters_
      // map, even when a disk and an interface share a name.
      key_.assign("r:").append(name);
      if (auto r = rate(key_, d.readBytes, time)) add("disk_read", "bytes_per_second", *r, "device", name);
      key_.assign("w:").append(name);
      if (auto r = rate(key_, d.writtenBytes, time)) add("disk_write", "bytes_per_second", *r, "device", name);
    });
  }

  if (auto text = reader_.read("/proc/net/dev")) {
    forEachNetDev(*text, [&](const NetDevStat &n) {
      if (n.name == "lo") return;
      std::string name(n.name);
      key_.assign("rx:").append(name);
      if (auto r = rate(key_, n.rxBytes, time)) add("net_rx", "bytes_per_second", *r, "device", name);
      key_.assign("tx:").append(name);
      if (auto r = rate(key_, n.txBytes, time)) add("net_tx", "bytes_per_second", *r, "device", name);
    });
  }
  // A counter not read for an hour (its disk or interface went) is forgotten.
  std::erase_if(counters_, [&](const auto &entry) { return time - entry.second.time > 3600; });

  add("processes", "processes", countProcesses());

  if (auto text = reader_.read("/proc/self/statm")) {
    auto f = splitFields(*text);
    // The second field counts resident pages, hence the factor of the page size.
    if (f.size() > 1) add("panel_rss", "bytes", static_cast<double>(procNumber(f[1]) * ::sysconf(_SC_PAGESIZE)));
  }
  return readings_;
}

}  // namespace vt
