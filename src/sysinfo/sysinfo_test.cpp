// The collectors on fixture folders and files, and on this machine.
#include "sysinfo/sysinfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kData = std::string(VT_TESTDATA) + "/sysinfo/testdata/";
const std::string kMissing = kData + "no/such/file";

}  // namespace

TEST(Collectors, ReadTheirFilesAndFallBackWhenUnreadable) {
  EXPECT_EQ(vt::getDistro(kData + "os-release_debian.txt"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(vt::getDistro(kMissing), "Linux");
  EXPECT_EQ(vt::getDistro(kData), "Linux");  // a folder cannot be read

  EXPECT_EQ(vt::getCPUModel(kData + "cpuinfo_ht.txt"), "Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz");
  EXPECT_EQ(vt::getCPUModel(kMissing), "Unknown CPU");
  EXPECT_EQ(vt::getCPUCores(kData + "cpuinfo_vm.txt"), 4);
  EXPECT_EQ(vt::getCPUCores(kMissing), 0);
  EXPECT_EQ(vt::getCPUThreads(kData + "cpuinfo_ht.txt"), 4);
  EXPECT_EQ(vt::getCPUThreads(kMissing), 0);

  auto ram = vt::getRAMInfo(kData + "meminfo_16g.txt");
  EXPECT_EQ(ram.total, 15935u);
  EXPECT_EQ(ram.used, 7967u);
  ram = vt::getRAMInfo(kMissing);
  EXPECT_EQ(ram.total, 0u);
  EXPECT_EQ(ram.used, 0u);
  EXPECT_EQ(ram.usage, 0.0);

  // A file that does not change between the two readings: nothing was busy.
  EXPECT_EQ(vt::getCPUUsage(kData + "stat_a.txt"), 0.0);
  EXPECT_EQ(vt::getCPUUsage(kMissing), 0.0);
}

TEST(Collectors, ProcessCountTakesFoldersNamedWithDigitsOnly) {
  // 1 and 4242 count; not the file 777, the links 99 and self, nor 12a, 0x10 and sys.
  EXPECT_EQ(vt::getProcessCount(kData + "proc"), 2);
  EXPECT_EQ(vt::getProcessCount(kMissing), 0);
}

TEST(Collectors, DiskType) {
  struct Case {
    const char *dir, *type;
  } cases[] = {
      {"nvme", "NVMe SSD"},  // an NVMe node wins over a rotating sda
      {"ssd", "SSD"},        // sda rotates, vda does not; /dev/nvme-fabrics is no disk
      {"hdd", "HDD"},        // only sdb is solid state, and sdb is not looked at
      {"no/such/dir", "HDD"},
  };
  for (const auto &c : cases) {
    auto root = kData + "disk/" + c.dir;
    EXPECT_EQ(vt::getDiskType(root + "/dev", root + "/sys/block"), c.type) << c.dir;
  }
}

TEST(Collectors, DiskInfoOfARealFileSystem) {
  auto disk = vt::getDiskInfo(kMissing);
  EXPECT_EQ(disk.total, 0u);
  EXPECT_EQ(disk.used, 0u);
  EXPECT_EQ(disk.type, "");

  disk = vt::getDiskInfo("/");
  EXPECT_GT(disk.total, 0u);
  EXPECT_LE(disk.used, disk.total);
  EXPECT_GE(disk.usage, 0.0);
  EXPECT_LE(disk.usage, 100.0);
  EXPECT_TRUE(disk.type == "NVMe SSD" || disk.type == "SSD" || disk.type == "HDD") << disk.type;
}

TEST(Collectors, TheWholeSnapshotOfThisMachine) {
  auto info = vt::getSysInfo();
  EXPECT_FALSE(info.Kernel.empty());
  EXPECT_EQ(info.Kernel.find_first_of(" \n"), std::string::npos) << info.Kernel;
  EXPECT_GT(info.Processes, 0);
  EXPECT_GE(info.CPUUsage, 0.0);
  EXPECT_LE(info.CPUUsage, 100.0);
  EXPECT_GT(info.CPUThreads, 0);
  EXPECT_GT(info.CPUCores, 0);
  EXPECT_LE(info.CPUCores, info.CPUThreads);
  EXPECT_GT(info.RAMTotal, 0u);
  EXPECT_LE(info.RAMUsed, info.RAMTotal);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.Hostname, host);
  EXPECT_FALSE(info.Uptime.starts_with("up ")) << info.Uptime;

  auto json = vt::toJson(info);
  std::vector<std::string> keys;
  for (const auto &[key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"distro", "kernel", "processes", "cpu_usage", "cpu_model", "cpu_cores",
                                            "cpu_threads", "ram_usage", "ram_total", "ram_used", "disk_usage",
                                            "disk_total", "disk_used", "disk_type", "uptime", "hostname"}));
}
