/*
 * Collects the machine snapshot from system files and two small programs, and serves it as JSON
 * next to the about page. Most collectors only fetch text and leave its meaning to the parse
 * functions, so a failed read ends as a fallback value and not as an error. getSysInfo runs them
 * one after another and nothing is kept between requests, so each snapshot takes at least the 200
 * ms of the CPU sample.
 */
#include "sysinfo/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/panel/pages.h"
#include "core/system/process.h"
#include "core/system/procfs.h"

namespace vt {
namespace {

// Standard output of a small program, or "" when it could not run.
std::string outputOf(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  options.timeLimit = std::chrono::seconds(10);  // a hung program must not hold the request forever
  auto result = runProcess(options);
  // The exit status is not looked at: whatever a failing program printed is still returned.
  return result ? std::move(result->out) : std::string();
}

// An unreadable file looks like an empty one, which the parsers turn into zeros.
std::string fileText(const std::string &path) { return readWholeFile(path).value_or(std::string()); }

}  // namespace

std::string getDistro(const std::string &osRelease) {
  auto text = readWholeFile(osRelease);
  return text ? parseDistro(*text) : "Linux";
}

// uname ends its output with a line feed, which must not end up in the value.
std::string getKernel() { return std::string(trimBlanks(outputOf({"uname", "-r"}))); }

int getProcessCount(const std::string &proc) { return countProcesses(proc); }

double getCPUUsage(const std::string &procStat) {
  // The counters add up since boot, so the current load shows only in the difference between two
  // readings. If just the first read fails, it counts as (0, 0) and the result is the average
  // since boot.
  CPUSample first = parseCPUSample(fileText(procStat));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CPUSample second = parseCPUSample(fileText(procStat));
  return cpuUsage(first, second);
}

std::string getCPUModel(const std::string &cpuinfo) {
  auto text = readWholeFile(cpuinfo);
  return text ? parseCPUModel(*text) : "Unknown CPU";
}

int getCPUCores(const std::string &cpuinfo) { return parseCPUCores(fileText(cpuinfo)); }

int getCPUThreads(const std::string &cpuinfo) { return parseCPUThreads(fileText(cpuinfo)); }

std::string getHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string getUptime() { return parseUptime(outputOf({"uptime", "-p"})); }

RAMInfo getRAMInfo(const std::string &meminfo) { return parseMemInfo(fileText(meminfo)); }

DiskInfo getDiskInfo(const std::string &root) {
  auto fs = readFsStats(root);
  if (!fs) return {};
  // A block size of 1 means that both figures are taken as bytes.
  DiskInfo disk = diskInfoFromStats(fs->size, fs->free, 1);
  // The type is looked up with the default folders, whichever root was asked for.
  disk.type = getDiskType();
  return disk;
}

std::string getDiskType(const std::string &dev, const std::string &sysBlock) {
  // Disks and controllers are nvme0, nvme0n1 ...; /dev/nvme-fabrics exists
  // wherever that module is loaded, disk or not.
  bool nvme = false;
  // The pointer closes the folder on every way out, and does not call closedir when opendir gave
  // null.
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(dev.c_str()), ::closedir);
  while (dir && !nvme) {
    dirent *e = ::readdir(dir.get());
    if (!e) break;
    std::string_view name = e->d_name;
    // The length test must come first, as it guards name[4]. "nvme0n1" has a digit there and
    // matches; "nvme-fabrics" has "-" and does not.
    nvme = name.size() >= 5 && name.starts_with("nvme") && name[4] >= '0' && name[4] <= '9';
  }
  if (nvme) return "NVMe SSD";
  for (const char *disk : {"sda", "vda", "xvda"}) {
    auto rotational = readWholeFile(sysBlock + "/" + disk + "/queue/rotational");
    // A rotating or unreadable disk only moves the search on: if sda says 1 and vda says 0, the
    // answer is "SSD".
    if (rotational && trimBlanks(*rotational) == "0") return "SSD";
  }
  return "HDD";
}

SysInfo getSysInfo() {
  SysInfo info;
  info.Distro = getDistro();
  info.Kernel = getKernel();
  info.Processes = getProcessCount();
  info.CPUUsage = getCPUUsage();
  // The model, core and thread collectors each read cpuinfo anew.
  info.CPUModel = getCPUModel();
  info.CPUCores = getCPUCores();
  info.CPUThreads = getCPUThreads();
  info.Hostname = getHostname();
  info.Uptime = getUptime();
  // One call fills all three fields, so the share and the sizes come from the same reading.
  RAMInfo ram = getRAMInfo();
  info.RAMUsage = ram.usage;
  info.RAMTotal = ram.total;
  info.RAMUsed = ram.used;
  DiskInfo disk = getDiskInfo();
  info.DiskUsage = disk.usage;
  info.DiskTotal = disk.total;
  info.DiskUsed = disk.used;
  info.DiskType = std::move(disk.type);
  return info;
}

Json toJson(const SysInfo &i) {
  // The snapshot test checks these key names and their order, so a change here needs the same
  // change there.
  return Json{
      {"distro", i.Distro},      {"kernel", i.Kernel},      {"processes", i.Processes},    {"cpu_usage", i.CPUUsage},
      {"cpu_model", i.CPUModel}, {"cpu_cores", i.CPUCores}, {"cpu_threads", i.CPUThreads}, {"ram_usage", i.RAMUsage},
      {"ram_total", i.RAMTotal}, {"ram_used", i.RAMUsed},   {"disk_usage", i.DiskUsage},   {"disk_total", i.DiskTotal},
      {"disk_used", i.DiskUsed}, {"disk_type", i.DiskType}, {"uptime", i.Uptime},          {"hostname", i.Hostname},
  };
}

// The status is 200 even when collectors failed; their fallback values are the only sign of it.
void handleSysInfo(const Request &, Response &res, const Body &) { replyJson(res, 200, toJson(getSysInfo())); }

void handleAboutPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"about", "[About]", PageErrorStyle::Inline, "Page Render"});
}

}  // namespace vt
