#include "metrics/history.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using vt::History;
using vt::Reading;

// A fixed start on a 6-hour boundary, so the blocks of both rings line up with the tests.
constexpr std::int64_t kT0 = 1'800'000'000 - 1'800'000'000 % (6 * 3600);

std::vector<Reading> one(std::string_view family, double value, std::string_view device = {}) {
  return {{family, "bytes", device.empty() ? "" : "device", device, value}};
}

std::vector<std::array<double, 4>> points(const History &h, const std::string &name, std::int64_t range,
                                          std::int64_t now) {
  auto reply = h.query({name}, range, now);
  return reply.series.empty() ? std::vector<std::array<double, 4>>{} : reply.series[0].points;
}

}  // namespace

TEST(CounterIncrease, WrapsAndResets) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char *name;
    std::uint64_t before, now;
    std::optional<std::uint64_t> increase;
  } cases[] = {
      {"grows", 1000, 1500, 500},
      {"stands still", 7, 7, 0},
      {"a 32-bit counter wraps", k32 - 100, 50, 150},
      {"a 64-bit counter wraps", kMax - 9, 5, 15},
      {"reset: the interface was made anew", 5'000'000, 1200, std::nullopt},
      {"reset of a 64-bit counter below 2^32", 100'000'000'000ull, 10, std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(vt::counterIncrease(c.before, c.now), c.increase) << c.name;
}

TEST(MetricsHistory, TenSecondPointsWithGapsKept) {
  History h;
  for (int i = 0; i < 3; ++i) h.record(kT0 + i * 10, one("mem_used", 100 + i));
  // The panel was down for a minute.
  h.record(kT0 + 90, one("mem_used", 200));
  auto p = points(h, "mem_used", 3600, kT0 + 95);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0][0], kT0);
  EXPECT_EQ(p[2][1], 102);
  EXPECT_EQ(p[3][0], kT0 + 90);
  EXPECT_EQ(p[3][1], 200);
  // A sample at a time already written (the clock went back) changes nothing.
  h.record(kT0 + 90, one("mem_used", 999));
  EXPECT_EQ(points(h, "mem_used", 3600, kT0 + 95).back()[1], 200);
  // The range ends the points: the last minute holds only the newest.
  EXPECT_EQ(points(h, "mem_used", 60, kT0 + 95).size(), 1u);
}

TEST(MetricsHistory, FiveMinuteRollupAverageMinimumMaximum) {
  History h;
  // Thirty samples in the first five minutes (0..29), then one in the next five.
  for (int i = 0; i < 30; ++i) h.record(kT0 + i * 10, one("load1", i));
  h.record(kT0 + 300, one("load1", 100));
  auto p = points(h, "load1", 7 * 86400, kT0 + 310);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0][0], kT0);
  EXPECT_DOUBLE_EQ(p[0][1], 14.5);
  EXPECT_DOUBLE_EQ(p[0][2], 0);
  EXPECT_DOUBLE_EQ(p[0][3], 29);
  // The five minutes going on, as far as they went.
  EXPECT_EQ(p[1][0], kT0 + 300);
  EXPECT_DOUBLE_EQ(p[1][1], 100);
  EXPECT_EQ(h.query({"load1"}, 7 * 86400, kT0 + 310).step, 300);
  EXPECT_EQ(h.query({"load1"}, 86400, kT0 + 310).step, 10);
}

TEST(MetricsHistory, PackedBlocksKeepValuesAndBands) {
  History h;
  // Two days of a value that moves over a wide range: finished blocks are packed.
  std::int64_t end = kT0 + 2 * 86400;
  auto value = [](std::int64_t t) { return 1e9 + 5e8 * std::sin(static_cast<double>(t) / 5000.0); };
  for (std::int64_t t = kT0; t < end; t += 10) h.record(t, one("fs_avail", value(t), "/"));
  auto fine = points(h, "fs_avail:/", 86400, end);
  ASSERT_GT(fine.size(), 8600u);
  ASSERT_LE(fine.size(), 8640u);
  for (const auto &p : fine) ASSERT_NEAR(p[1], value(static_cast<std::int64_t>(p[0])), 1e9 / 65534 + 1) << p[0];
  auto coarse = points(h, "fs_avail", 30 * 86400, end);
  ASSERT_EQ(coarse.size(), 2u * 288);
  for (const auto &p : coarse) {
    double lo = value(static_cast<std::int64_t>(p[0])), hi = lo;
    for (int i = 0; i < 30; ++i) {
      double v = value(static_cast<std::int64_t>(p[0]) + i * 10);
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
    ASSERT_LE(p[2], lo + 1e-3) << p[0];  // the band holds the true minimum and maximum
    ASSERT_GE(p[3], hi - 1e-3) << p[0];
    ASSERT_LE(p[2], p[1]);
    ASSERT_GE(p[3], p[1]);
  }
  // Points older than 24 hours are no longer among the 10-second ones.
  EXPECT_TRUE(points(h, "fs_avail:/", 3600, kT0 + 3600).empty());
}

TEST(MetricsHistory, SaveAndLoadRoundTrip) {
  History h;
  for (int i = 0; i < 400; ++i) {
    h.record(kT0 + i * 10,
             {{"cpu", "ratio", "", "", i / 400.0}, {"net_rx", "bytes_per_second", "device", "eth0", 1.0 * i}});
  }
  std::string saved = h.save();
  auto back = History::load(saved);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  for (std::int64_t range : {3600, 30 * 86400}) {
    auto a = h.query({"cpu", "net_rx"}, range, kT0 + 4000), b = back->query({"cpu", "net_rx"}, range, kT0 + 4000);
    ASSERT_EQ(a.series.size(), b.series.size());
    for (std::size_t i = 0; i < a.series.size(); ++i) {
      EXPECT_EQ(a.series[i].info.name, b.series[i].info.name);
      EXPECT_EQ(a.series[i].info.labelValue, b.series[i].info.labelValue);
      EXPECT_EQ(a.series[i].points, b.series[i].points);
    }
  }
  // Sampling goes on after a load as before.
  back->record(kT0 + 5000, one("cpu", 0.5));
  EXPECT_EQ(points(*back, "cpu", 3600, kT0 + 5000).back()[1], 0.5);
  // Anything else is refused whole.
  EXPECT_FALSE(History::load(""));
  EXPECT_FALSE(History::load("not a history"));
  EXPECT_FALSE(History::load(saved.substr(0, saved.size() - 1)));
  EXPECT_FALSE(History::load(saved + "x"));
}

TEST(MetricsHistory, ASeriesGoneFor30DaysDisappears) {
  History h;
  h.record(kT0, {{"net_rx", "bytes_per_second", "device", "eth1", 5}, {"cpu", "ratio", "", "", 0.1}});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto &s : h.list()) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"cpu", "net_rx:eth1"}));
  // A new interface appears as a series of its own; eth1 is not seen again.
  h.record(kT0 + 10, {{"net_rx", "bytes_per_second", "device", "eth2", 7}, {"cpu", "ratio", "", "", 0.1}});
  EXPECT_EQ(names(), (std::vector<std::string>{"cpu", "net_rx:eth1", "net_rx:eth2"}));
  h.record(kT0 + History::kKeepSeconds, one("cpu", 0.2));
  EXPECT_EQ(names(), (std::vector<std::string>{"cpu", "net_rx:eth1", "net_rx:eth2"}));
  h.record(kT0 + History::kKeepSeconds + 10, one("cpu", 0.2));
  EXPECT_EQ(names(), (std::vector<std::string>{"cpu", "net_rx:eth2"}));
  h.record(kT0 + History::kKeepSeconds + 20, one("cpu", 0.2));
  EXPECT_EQ(names(), (std::vector<std::string>{"cpu"}));
}

TEST(MetricsHistory, MemoryStaysWithinItsBudget) {
  History h;
  std::vector<Reading> readings;
  std::vector<std::string> devices;
  for (int i = 0; i < 30; ++i) devices.push_back("dev" + std::to_string(i));
  for (const auto &d : devices) readings.push_back({"disk_read", "bytes_per_second", "device", d, 1});
  h.record(kT0, readings);
  // Fixed from the first point on: 30 series in under 2 MiB.
  EXPECT_LT(h.memoryBytes(), 2u * 1024 * 1024);
  std::size_t first = h.memoryBytes();
  for (int i = 1; i < 1000; ++i) h.record(kT0 + i * 10, readings);
  EXPECT_EQ(h.memoryBytes(), first);
}
