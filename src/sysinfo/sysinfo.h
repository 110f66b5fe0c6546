// The machine snapshot (/api/sysinfo) and the about page that shows it.
// Every value is collected afresh on each request; each collector gives its
// fallback when its source cannot be read.
#pragma once

#include <string>

#include "core/http/http.h"
#include "sysinfo/parse.h"

namespace vt {

// The collectors, in the order getSysInfo calls them. Those reading files
// take the path, so that tests can point them at fixtures.
std::string getDistro(const std::string &osRelease = "/etc/os-release");  // "Linux"
std::string getKernel();                                                  // `uname -r`; ""
int getProcessCount(const std::string &proc = "/proc");                   // 0
double getCPUUsage(const std::string &procStat = "/proc/stat");           // 200 ms sample; 0
std::string getCPUModel(const std::string &cpuinfo = "/proc/cpuinfo");    // "Unknown CPU"
int getCPUCores(const std::string &cpuinfo = "/proc/cpuinfo");            // 0
int getCPUThreads(const std::string &cpuinfo = "/proc/cpuinfo");          // 0
std::string getHostname();                                                // ""
std::string getUptime();                                                  // `uptime -p`; ""
RAMInfo getRAMInfo(const std::string &meminfo = "/proc/meminfo");         // all 0
// Statistics of the file system at `root`, with getDiskType; all 0 and no type when unavailable.
DiskInfo getDiskInfo(const std::string &root = "/");
// "NVMe SSD" when /dev holds an nvme node, else "SSD" when any of sda, vda,
// xvda (in this order) has a queue that says it does not rotate; "HDD" otherwise.
std::string getDiskType(const std::string &dev = "/dev", const std::string &sysBlock = "/sys/block");

SysInfo getSysInfo();
Json toJson(const SysInfo &info);

void handleSysInfo(const Request &req, Response &res, const Body &body);
void handleAboutPage(const Request &req, Response &res, const Body &body);

}  // namespace vt
