/*
 * Reduces kernel and tool text to the values of a machine snapshot, giving a fixed fallback or
 * zeros where a value is absent. The line scans keep what they find in captured variables, because
 * their callbacks cannot stop the scan early. CPU load takes two steps: parseCPUSample on an older
 * and a newer reading, then cpuUsage on the pair in that order.
 */
#include "sysinfo/parse.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/system/procfs.h"

namespace vt {
namespace {

std::uint64_t number(std::string_view text) { return procNumber(text); }

// The value of a "key<tabs> : value" line of /proc/cpuinfo, if it begins with key and holds a colon.
bool valueOf(std::string_view line, std::string_view key, std::string_view &value) {
  if (!line.starts_with(key)) return false;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Splitting at the first colon keeps later ones in the value. The result is a view into the
  // caller's text, and it is left untouched when the line does not match.
  value = trimBlanks(line.substr(colon + 1));
  return true;
}

}  // namespace

std::string parseDistro(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::optional<std::string_view> found;
  forEachLine(osRelease, [&](std::string_view line) {
    if (!found && line.starts_with(kKey)) found = line.substr(kKey.size());
  });
  if (!found) return "Linux";
  std::string_view name = *found;
  // Shell syntax allows either quote; double quotes are the usual ones.
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
    // Just one pair of single quotes goes, while the loops below strip every double quote at
    // either end.
    name = name.substr(1, name.size() - 2);
  } else {
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  }
  return name.empty() ? "Linux" : std::string(name);
}

std::string parseCPUModel(std::string_view cpuinfo) {
  std::optional<std::string_view> model;
  forEachLine(cpuinfo, [&](std::string_view line) {
    std::string_view value;
    // An empty value still counts as found, so "model name :" yields "" and not the fallback.
    if (!model && valueOf(line, "model name", value)) model = value;
  });
  return model ? std::string(*model) : "Unknown CPU";
}

int parseCPUThreads(std::string_view cpuinfo) {
  int threads = 0;
  forEachLine(cpuinfo, [&](std::string_view line) { threads += line.starts_with("processor"); });
  return threads;
}

int parseCPUCores(std::string_view cpuinfo) {
  std::uint64_t cores = 0;
  forEachLine(cpuinfo, [&](std::string_view line) {
    std::string_view value;
    // The largest value is taken, not the sum, because the line is repeated for each logical
    // processor.
    if (valueOf(line, "cpu cores", value)) cores = std::max(cores, number(value));
  });
  if (cores == 0) return parseCPUThreads(cpuinfo);
  // The cap of 2^30 keeps an absurd value within int.
  return static_cast<int>(std::min<std::uint64_t>(cores, 1u << 30));
}

CPUSample parseCPUSample(std::string_view procStat) {
  auto f = splitFields(procStat.substr(0, procStat.find('\n')));
  // f[0] is the "cpu" label, so the seven counters need eight fields.
  if (f.size() < 8) return {};
  CPUSample s;
  std::uint64_t user = number(f[1]), nice = number(f[2]), system = number(f[3]), idle = number(f[4]),
                iowait = number(f[5]), irq = number(f[6]), softirq = number(f[7]);
  s.idle = idle + iowait;
  s.total = user + nice + system + idle + iowait + irq + softirq;
  return s;
}

double cpuUsage(const CPUSample &first, const CPUSample &second) {
  // Besides avoiding a division by zero, this keeps the unsigned subtraction from wrapping.
  if (second.total <= first.total) return 0;
  std::uint64_t total = second.total - first.total;
  std::uint64_t idle = second.idle > first.idle ? second.idle - first.idle : 0;
  if (idle >= total) return 0;
  // With 40 ticks passed and 28 of them idle, this gives (1 - 0.7) * 100 = 30.
  return (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
}

RAMInfo parseMemInfo(std::string_view meminfo) {
  MemInfo m = parseMemInfoBytes(meminfo);
  std::uint64_t totalKiB = m.total / 1024, availableKiB = m.available / 1024;
  RAMInfo ram;
  ram.total = totalKiB / 1024;
  // Less than 1024 KiB rounds down to 0 MiB, which must not reach the division below.
  if (ram.total == 0) return {};
  // Subtracts in KiB and rounds once: 2048 total with 1025 available leaves 1023 KiB, so 0 MiB
  // used.
  ram.used = (totalKiB - std::min(availableKiB, totalKiB)) / 1024;
  ram.usage = static_cast<double>(ram.used) / static_cast<double>(ram.total) * 100.0;
  return ram;
}

DiskInfo diskInfoFromStats(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t blockSize) {
  constexpr unsigned kMiB = 20;
  // In 128 bits: a petabyte-sized file system in bytes still fits 64, but
  // nothing here should have to rely on it.
  auto mib = [&](std::uint64_t count) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(count) * blockSize) >> kMiB);
  };
  DiskInfo disk;
  disk.total = mib(blocks);
  // The clamp keeps used from wrapping if more blocks are reported free than exist.
  std::uint64_t free = std::min(mib(freeBlocks), disk.total);
  disk.used = disk.total - free;
  if (disk.total > 0) disk.usage = static_cast<double>(disk.used) / static_cast<double>(disk.total) * 100.0;
  return disk;
}

std::string parseUptime(std::string_view output) {
  // The prefix goes before trimming, so "up " after leading blanks stays.
  if (output.starts_with("up ")) output.remove_prefix(3);
  return std::string(trimBlanks(output));
}

}  // namespace vt
