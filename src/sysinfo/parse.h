// The machine snapshot's values, read out of the texts the kernel and a few
// small programs print. Pure: text in, values out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

struct SysInfo {
  std::string Distro;           // "distro"
  std::string Kernel;           // "kernel"
  int Processes = 0;            // "processes"
  double CPUUsage = 0;          // "cpu_usage", percent busy over the sample
  std::string CPUModel;         // "cpu_model"
  int CPUCores = 0;             // "cpu_cores"
  int CPUThreads = 0;           // "cpu_threads"
  double RAMUsage = 0;          // "ram_usage", percent
  std::uint64_t RAMTotal = 0;   // "ram_total", MiB
  std::uint64_t RAMUsed = 0;    // "ram_used", MiB
  double DiskUsage = 0;         // "disk_usage", percent
  std::uint64_t DiskTotal = 0;  // "disk_total", MiB
  std::uint64_t DiskUsed = 0;   // "disk_used", MiB
  std::string DiskType;         // "disk_type": "NVMe SSD", "SSD" or "HDD"
  std::string Uptime;           // "uptime", in words
  std::string Hostname;         // "hostname"
};

// /etc/os-release: the first PRETTY_NAME= line without its surrounding
// double quotes; "Linux" when there is none.
std::string parseDistro(std::string_view osRelease);

// /proc/cpuinfo: the first "model name" value, "Unknown CPU" without one.
std::string parseCPUModel(std::string_view cpuinfo);
// Logical processors: the "processor" lines.
int parseCPUThreads(std::string_view cpuinfo);
// Physical cores: the largest "cpu cores" value; where no line gives one
// (virtual machines, some processors), as many as there are threads.
int parseCPUCores(std::string_view cpuinfo);

// One reading of the first line of /proc/stat, in ticks.
struct CPUSample {
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq
};
// (0, 0) when the line has fewer than 8 fields.
CPUSample parseCPUSample(std::string_view procStat);
// Busy share between two samples, in percent, always within 0..100. Counters
// that went backwards (iowait may; a processor taken offline takes its ticks
// with it) count as no change, so the figure never wraps around.
double cpuUsage(const CPUSample &first, const CPUSample &second);

struct RAMInfo {
  std::uint64_t total = 0;  // MiB
  std::uint64_t used = 0;   // MiB
  double usage = 0;         // percent, from the whole MiB values
};
// /proc/meminfo: MemTotal and MemAvailable; all 0 when MemTotal is missing or 0.
RAMInfo parseMemInfo(std::string_view meminfo);

struct DiskInfo {
  std::uint64_t total = 0;  // MiB
  std::uint64_t used = 0;   // MiB
  double usage = 0;         // percent; 0 below 1 MiB
  std::string type;         // "NVMe SSD", "SSD" or "HDD"; empty when the statistics were unavailable
};
// File-system statistics: blocks and free blocks (including those kept for
// root) in units of blockSize bytes. Leaves the type to the caller.
DiskInfo diskInfoFromStats(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t blockSize);

// `uptime -p`: without the leading "up " and surrounding white space.
std::string parseUptime(std::string_view output);

}  // namespace vt
