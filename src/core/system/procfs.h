// The kernel's own accounts of the machine: /proc texts and file-system
// statistics, read by the machine snapshot (sysinfo) and the metrics sampler.
// The parsers are pure (text in, records out); the readers take their paths,
// so that tests point them at fixtures. Nothing here allocates per line: the
// parsers hand out views into the text they were given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace vt {

// A whole unsigned decimal number; anything else reads as 0.
std::uint64_t procNumber(std::string_view text);

// Ticks (USER_HZ) of one "cpu" line of /proc/stat. Guest time is already
// part of user and nice.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  std::uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

struct ProcStat {
  CpuTimes all;                // the "cpu" line
  std::vector<CpuTimes> cpus;  // "cpu0", "cpu1" ... in order
  std::uint64_t interrupts = 0, contextSwitches = 0, bootTime = 0, forks = 0;
  std::uint64_t running = 0, blocked = 0;
};
// Fills `out` (its vector reused); false when there is no "cpu" line.
bool parseProcStat(std::string_view text, ProcStat &out);

// /proc/meminfo: calls each(name, value, inBytes) for every "Name: value [kB]"
// line; a value in kB comes in bytes, a count (HugePages_Total) as it is.
template <class F>
void forEachMemInfo(std::string_view text, F each) {
  forEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = trimBlanks(line.substr(colon + 1));
    auto space = rest.find(' ');
    std::uint64_t value = procNumber(rest.substr(0, space));
    bool bytes = space != std::string_view::npos && trimBlanks(rest.substr(space)) == "kB";
    each(line.substr(0, colon), bytes ? value * 1024 : value, bytes);
  });
}

struct MemInfo {
  std::uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, reclaimable = 0;
  std::uint64_t swapTotal = 0, swapFree = 0;
  bool hasTotal = false, hasAvailable = false;
};
// Bytes.
MemInfo parseMemInfoBytes(std::string_view text);

struct LoadAvg {
  double one = 0, five = 0, fifteen = 0;
};
std::optional<LoadAvg> parseLoadAvg(std::string_view text);

// One line of /proc/diskstats; bytes are sectors of 512 bytes, whatever the disk's own.
struct DiskStat {
  std::string_view name;
  std::uint64_t reads = 0, readBytes = 0, writes = 0, writtenBytes = 0, ioMillis = 0;
};
template <class F>
void forEachDiskStat(std::string_view text, F each) {
  forEachLine(text, [&](std::string_view line) {
    std::string_view f[14];
    std::size_t n = 0, i = 0;
    while (n < 14 && i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      if (i > start) f[n++] = line.substr(start, i - start);
    }
    if (n < 14) return;
    each(DiskStat{f[2], procNumber(f[3]), procNumber(f[5]) * 512, procNumber(f[7]), procNumber(f[9]) * 512,
                  procNumber(f[12])});
  });
}
// A whole disk worth its own series: not a partition (sda1, nvme0n1p2,
// mmcblk0p1), a loop, ram or zram device, or a floppy.
bool isWholeDisk(std::string_view name);

// One interface of /proc/net/dev.
struct NetDevStat {
  std::string_view name;
  std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDropped = 0;
  std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDropped = 0;
};
template <class F>
void forEachNetDev(std::string_view text, F each) {
  forEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    std::string_view f[16];
    std::size_t n = 0, i = colon + 1;
    while (n < 16 && i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      if (i > start) f[n++] = line.substr(start, i - start);
    }
    if (n < 16) return;
    each(NetDevStat{trimBlanks(line.substr(0, colon)), procNumber(f[0]), procNumber(f[1]), procNumber(f[2]),
                    procNumber(f[3]), procNumber(f[8]), procNumber(f[9]), procNumber(f[10]), procNumber(f[11])});
  });
}

// One line of /proc/self/mounts; the mount point with its octal escapes
// (\040 for a space) undone.
struct MountEntry {
  std::string device, mountPoint, fsType;
};
std::vector<MountEntry> parseMounts(std::string_view text);
// A file system that holds data of its own: on a block device (or a network
// or pool file system), not a pseudo file system, not under /proc, /sys or
// /dev. Bind mounts of one device appear once, at their first mount point.
std::vector<MountEntry> realFilesystems(std::vector<MountEntry> mounts);

// The panel's own process, from /proc/self/stat and statm.
struct SelfStat {
  double cpuSeconds = 0;  // user + system
  double startTime = 0;   // Unix seconds
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentBytes = 0;
};
// `stat` is /proc/self/stat, `statm` /proc/self/statm; ticks and pages as the machine counts them.
SelfStat parseSelfStat(std::string_view stat, std::string_view statm, std::uint64_t bootTime, long ticksPerSecond,
                       long pageSize);

// ---- readers ----

// Reads small /proc files into one buffer that keeps its room between reads.
class ProcReader {
 public:
  // The whole text of the file (valid until the next read), or nullopt.
  std::optional<std::string_view> read(const char *path);

 private:
  std::string buffer_;
};

struct FsStats {
  std::uint64_t size = 0, free = 0, avail = 0, files = 0, filesFree = 0;  // bytes; inodes
  bool readOnly = false;
};
// statvfs of the folder; free counts the blocks kept for root, avail does not.
std::optional<FsStats> readFsStats(const std::string &path);

// The processes: entries of `proc` that are folders with an all-digit name.
int countProcesses(const std::string &proc = "/proc");

}  // namespace vt
