#include "core/system/procfs.h"

#include <gtest/gtest.h>

#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("core/system", "procfs/" + name); }

}  // namespace

TEST(ProcStat, EveryCpuAndTheCounters) {
  vt::ProcStat stat;
  ASSERT_TRUE(
      vt::parseProcStat("cpu  10 1 5 100 4 2 3 7 0 0\n"
                        "cpu0 6 1 3 50 2 1 2 4 0 0\n"
                        "cpu1 4 0 2 50 2 1 1 3 0 0\n"
                        "intr 12345 0 1\nctxt 999\nbtime 1700000000\nprocesses 4242\n"
                        "procs_running 3\nprocs_blocked 1\n",
                        stat));
  EXPECT_EQ(stat.all.total(), 132u);
  EXPECT_EQ(stat.all.steal, 7u);
  ASSERT_EQ(stat.cpus.size(), 2u);
  EXPECT_EQ(stat.cpus[1].user, 4u);
  EXPECT_EQ(stat.interrupts, 12345u);
  EXPECT_EQ(stat.contextSwitches, 999u);
  EXPECT_EQ(stat.bootTime, 1700000000u);
  EXPECT_EQ(stat.forks, 4242u);
  EXPECT_EQ(stat.running, 3u);
  EXPECT_EQ(stat.blocked, 1u);
  // The vector is reused: a second parse does not keep the first one's processors.
  ASSERT_TRUE(vt::parseProcStat("cpu 1 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1 1\n", stat));
  EXPECT_EQ(stat.cpus.size(), 1u);
  EXPECT_FALSE(vt::parseProcStat("intr 1\n", stat));
}

TEST(MemInfo, BytesAndCounts) {
  std::vector<std::tuple<std::string, std::uint64_t, bool>> seen;
  vt::forEachMemInfo("MemTotal:       16318396 kB\nHugePages_Total:       0\nActive(anon):   12 kB\n",
                     [&](std::string_view n, std::uint64_t v, bool b) { seen.emplace_back(n, v, b); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("MemTotal"), 16318396ull * 1024, true));
  EXPECT_EQ(seen[1], std::make_tuple(std::string("HugePages_Total"), 0ull, false));
  EXPECT_EQ(seen[2], std::make_tuple(std::string("Active(anon)"), 12ull * 1024, true));
  auto m = vt::parseMemInfoBytes("MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapTotal: 10 kB\nSwapFree: 4 kB\n");
  EXPECT_EQ(m.total, 2048u * 1024);
  EXPECT_EQ(m.available, 1024u * 1024);
  EXPECT_EQ(m.swapTotal - m.swapFree, 6u * 1024);
  EXPECT_TRUE(m.hasAvailable);
}

TEST(LoadAvg, ThreeFiguresOrNothing) {
  auto load = vt::parseLoadAvg("0.52 0.58 0.59 1/389 12345\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->one, 0.52);
  EXPECT_DOUBLE_EQ(load->fifteen, 0.59);
  EXPECT_FALSE(vt::parseLoadAvg("0.52 x 0.59\n"));
  EXPECT_FALSE(vt::parseLoadAvg(""));
}

TEST(DiskStats, WholeDisksInBytes) {
  std::vector<vt::DiskStat> disks;
  const std::string text = fixture("diskstats.txt");  // the names are views into it
  vt::forEachDiskStat(text, [&](const vt::DiskStat &d) {
    if (vt::isWholeDisk(d.name)) disks.push_back(d);
  });
  std::vector<std::string> names;
  for (const auto &d : disks) names.emplace_back(d.name);
  // Loops, zram and partitions are left out; device-mapper volumes and whole disks stay.
  EXPECT_EQ(names, (std::vector<std::string>{"vda", "nvme0n1", "sda", "dm-0", "mmcblk0"}));
  EXPECT_EQ(disks[0].reads, 64516u);
  EXPECT_EQ(disks[0].readBytes, 3292042ull * 512);
  EXPECT_EQ(disks[0].writtenBytes, 9932664ull * 512);
  EXPECT_EQ(disks[0].ioMillis, 28452u);
  // The 14 fields of older kernels are enough.
  EXPECT_EQ(disks[4].readBytes, 80u * 512);
}

TEST(NetDev, EveryInterface) {
  std::vector<vt::NetDevStat> seen;
  const std::string text = fixture("net_dev.txt");  // the names are views into it
  vt::forEachNetDev(text, [&](const vt::NetDevStat &n) { seen.push_back(n); });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "lo");
  EXPECT_EQ(seen[3].name, "eth0");
  EXPECT_EQ(seen[3].rxBytes, 368030888u);
  EXPECT_EQ(seen[3].rxPackets, 13451u);
  EXPECT_EQ(seen[3].txBytes, 728870u);
  EXPECT_EQ(seen[3].txPackets, 9595u);
}

TEST(Mounts, RealFilesystemsOnce) {
  auto real = vt::realFilesystems(vt::parseMounts(fixture("mounts.txt")));
  std::vector<std::string> points;
  for (const auto &m : real) points.push_back(m.mountPoint + " " + m.device + " " + m.fsType);
  // The second mount of /dev/vda (a bind mount) is left out, and so are pseudo
  // file systems, snaps, tmpfs and container layers; the escaped space is undone.
  EXPECT_EQ(points,
            (std::vector<std::string>{"/ /dev/vda ext4", "/srv/my data /dev/vdb1 xfs", "/home /dev/mapper/vg-home ext4",
                                      "/mnt/nfs fileserver:/export nfs4", "/boot/efi /dev/vda2 vfat"}));
}

TEST(SelfStat, CpuStartAndMemory) {
  // A command name with a space and a parenthesis does not shift the fields.
  std::string stat =
      "4242 (vant orel) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 9 0 5000 123456789 3000 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto s = vt::parseSelfStat(stat, "30144 3000 1200 300 0 2500 0\n", 1700000000, 100, 4096);
  EXPECT_DOUBLE_EQ(s.cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(s.startTime, 1700000050.0);
  EXPECT_EQ(s.virtualBytes, 123456789u);
  EXPECT_EQ(s.residentBytes, 3000u * 4096);
}
