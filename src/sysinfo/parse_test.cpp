#include "sysinfo/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("sysinfo", name); }

}  // namespace

TEST(ParseDistro, TakesThePrettyNameWithoutItsQuotes) {
  struct Case {
    const char *name;
    std::string text, distro;
  } cases[] = {
      {"Debian's own file", fixture("os-release_debian.txt"), "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "ID=x\nPRETTY_NAME=Arch Linux\n", "Arch Linux"},
      {"the first of two", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "One"},
      {"every quote at either end", "PRETTY_NAME=\"\"Doubled\"\"\n", "Doubled"},
      {"quotes inside stay", "PRETTY_NAME=\"The \"Best\" OS\"\n", "The \"Best\" OS"},
      {"single quotes", "PRETTY_NAME='Ubuntu 24.04 LTS'\n", "Ubuntu 24.04 LTS"},
      {"carriage return line ends", "NAME=x\r\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\r\n", "Ubuntu 22.04.4 LTS"},
      {"last line without a line feed", "ID=x\nPRETTY_NAME=\"Alpine\"", "Alpine"},
      {"no such line (commented, indented)", fixture("os-release_noname.txt"), "Linux"},
      {"an empty value", "PRETTY_NAME=\"\"\n", "Linux"},
      {"empty file", "", "Linux"},
  };
  for (const auto &c : cases) EXPECT_EQ(vt::parseDistro(c.text), c.distro) << c.name;
}

TEST(ParseCPUInfo, ModelCoresAndThreads) {
  struct Case {
    const char *file, *model;
    int cores, threads;
  } cases[] = {
      // Two cores with two threads each.
      {"cpuinfo_ht.txt", "Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz", 2, 4},
      // The same machine under a hypervisor that leaves out "cpu cores": as many cores as threads.
      {"cpuinfo_vm.txt", "Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz", 4, 4},
      // arm64 names no model at all.
      {"cpuinfo_arm64.txt", "Unknown CPU", 2, 2},
  };
  for (const auto &c : cases) {
    auto text = fixture(c.file);
    EXPECT_EQ(vt::parseCPUModel(text), c.model) << c.file;
    EXPECT_EQ(vt::parseCPUCores(text), c.cores) << c.file;
    EXPECT_EQ(vt::parseCPUThreads(text), c.threads) << c.file;
  }
}

TEST(ParseCPUInfo, OddLines) {
  // The largest "cpu cores" wins (mixed sockets); values that are not numbers count as 0.
  EXPECT_EQ(vt::parseCPUCores("processor : 0\ncpu cores : 4\nprocessor : 1\ncpu cores : 8\ncpu cores : x\n"), 8);
  EXPECT_EQ(vt::parseCPUCores("processor : 0\ncpu cores : many\nprocessor : 1\n"), 2);
  EXPECT_EQ(vt::parseCPUCores("cpu cores without a colon 6\nprocessor : 0\n"), 1);
  EXPECT_EQ(vt::parseCPUCores(""), 0);
  // Only the text after the first colon, trimmed; a "model name" line without a colon is passed over.
  EXPECT_EQ(vt::parseCPUModel("model name\nmodel name\t:  Ryzen 9: 16 cores \r\n"), "Ryzen 9: 16 cores");
  EXPECT_EQ(vt::parseCPUModel("model name\t:\n"), "");
}

TEST(CPUUsage, BusyShareBetweenTwoReadings) {
  auto a = vt::parseCPUSample(fixture("stat_a.txt"));
  auto b = vt::parseCPUSample(fixture("stat_b.txt"));
  EXPECT_EQ(a.idle, 88557u + 641u);
  EXPECT_EQ(a.total, 575702u + 51098 + 184968 + 88557 + 641 + 0 + 8451);  // steal left out
  // 40 ticks passed, 28 of them idle or waiting.
  EXPECT_EQ(b.total - a.total, 40u);
  EXPECT_DOUBLE_EQ(vt::cpuUsage(a, b), 30.0);
}

TEST(CPUUsage, ReadingsThatCannotCount) {
  struct Case {
    const char *name, *first, *second;
    double usage;
  } cases[] = {
      {"no time passed", "cpu 10 0 10 80 0 0 0", "cpu 10 0 10 80 0 0 0", 0},
      {"fewer than 8 fields", "cpu 10 0 10 80 0 0", "cpu 20 0 20 80 0 0", 0},
      {"unreadable twice", "", "", 0},
      {"fields that are not numbers count as 0", "cpu 10 0 x 80 0 0 0", "cpu 20 0 x 90 0 0 0", 50},
      // iowait may go backwards; the busy share stays within 0..100.
      {"idle went backwards", "cpu 10 0 10 80 50 0 0", "cpu 60 0 10 80 40 0 0", 100},
      {"idle grew more than the total", "cpu 100 0 10 80 0 0 0", "cpu 50 0 10 140 0 0 0", 0},
      {"total went backwards", "cpu 100 0 10 80 0 0 0", "cpu 90 0 10 80 0 0 0", 0},
      {"only the second readable", "", "cpu 10 0 10 80 0 0 0", 20},
      {"only the first readable", "cpu 10 0 10 80 0 0 0", "", 0},
  };
  for (const auto &c : cases) {
    double usage = vt::cpuUsage(vt::parseCPUSample(c.first), vt::parseCPUSample(c.second));
    EXPECT_DOUBLE_EQ(usage, c.usage) << c.name;
  }
}

TEST(ParseMemInfo, WholeMebibytesFirstThenTheShare) {
  auto ram = vt::parseMemInfo(fixture("meminfo_16g.txt"));
  EXPECT_EQ(ram.total, 15935u);
  EXPECT_EQ(ram.used, 7967u);
  EXPECT_DOUBLE_EQ(ram.usage, 7967.0 / 15935.0 * 100.0);  // 49.9968..., not the 50 of the kibibytes
  EXPECT_NEAR(ram.usage, 49.9969, 1e-4);
}

TEST(ParseMemInfo, MissingOrOddValues) {
  struct Case {
    const char *name, *text;
    std::uint64_t total, used;
  } cases[] = {
      {"no MemTotal", "MemFree: 100 kB\nMemAvailable: 100 kB\n", 0, 0},
      {"MemTotal 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"below one MiB", "MemTotal: 1023 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"no MemAvailable: all in use", "MemTotal: 2048 kB\n", 2, 2},
      {"more available than total", "MemTotal: 2048 kB\nMemAvailable: 4096 kB\n", 2, 0},
      {"not a number", "MemTotal: lots kB\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto &c : cases) {
    auto ram = vt::parseMemInfo(c.text);
    EXPECT_EQ(ram.total, c.total) << c.name;
    EXPECT_EQ(ram.used, c.used) << c.name;
    EXPECT_DOUBLE_EQ(ram.usage, c.total ? 100.0 * c.used / c.total : 0) << c.name;
  }
}

TEST(DiskInfoFromStats, MebibytesRoundedDown) {
  // 4 KiB blocks: 25,600,000 blocks = 100,000 MiB, a quarter free.
  auto d = vt::diskInfoFromStats(25'600'000, 6'400'000, 4096);
  EXPECT_EQ(d.total, 100000u);
  EXPECT_EQ(d.used, 75000u);
  EXPECT_DOUBLE_EQ(d.usage, 75.0);
  // Free and total each rounded down before the subtraction.
  d = vt::diskInfoFromStats(1000, 300, 2000);  // 1.907 MiB total, 0.572 free
  EXPECT_EQ(d.total, 1u);
  EXPECT_EQ(d.used, 1u);
  EXPECT_DOUBLE_EQ(d.usage, 100.0);
  // Below one MiB: no share.
  d = vt::diskInfoFromStats(255, 0, 4096);
  EXPECT_EQ(d.total, 0u);
  EXPECT_EQ(d.usage, 0.0);
  // Sizes whose byte count does not fit in 64 bits.
  d = vt::diskInfoFromStats(std::uint64_t{1} << 50, std::uint64_t{1} << 49, 1 << 16);
  EXPECT_EQ(d.total, std::uint64_t{1} << 46);
  EXPECT_EQ(d.used, std::uint64_t{1} << 45);
}

TEST(ParseUptime, WordsWithoutTheLeadingUp) {
  EXPECT_EQ(vt::parseUptime("up 2 weeks, 3 days, 4 hours, 5 minutes\n"), "2 weeks, 3 days, 4 hours, 5 minutes");
  EXPECT_EQ(vt::parseUptime("up 0 minutes\n"), "0 minutes");
  EXPECT_EQ(vt::parseUptime("  up 1 hour\n"), "up 1 hour");  // only a leading "up " goes
  EXPECT_EQ(vt::parseUptime(""), "");
}
