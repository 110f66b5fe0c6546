#include "metrics/prometheus.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/panel/test_support.h"

namespace {

// A small machine: two processors, a disk, two interfaces, two file systems,
// and a panel that answered a few requests.
vt::Scrape sampleScrape() {
  vt::Scrape s;
  s.time = 1800000000.25;
  s.ticksPerSecond = 100;
  vt::parseProcStat(
      "cpu  300 20 100 5000 40 1 2 3\n"
      "cpu0 150 10 50 2500 20 1 1 2\n"
      "cpu1 150 10 50 2500 20 0 1 1\n"
      "intr 5000 1 2\nctxt 80000\nbtime 1799990000\nprocesses 1234\nprocs_running 2\nprocs_blocked 0\n",
      s.stat);
  s.memory = {{"MemTotal", 2048ull << 20, true}, {"Active(anon)", 1ull << 20, true}, {"HugePages_Total", 0, false}};
  s.load = vt::LoadAvg{0.5, 0.25, 0.125};
  s.filesystems = {{"/dev/vda1", "ext4", "/", {10737418240, 5368709120, 4831838208, 655360, 500000, false}},
                   {"/dev/vdb1", "xfs", "/srv/my \"data\"\\", {1073741824, 1048576, 1048576, 1000, 10, true}}};
  s.disks = {{"vda", 64516, 1685525504, 97409, 5085523968, 28452}};
  s.interfaces = {{"lo", 3267, 29, 0, 0, 3267, 29, 0, 0}, {"eth0", 368030888, 13451, 1, 2, 728870, 9595, 3, 4}};
  s.processes = 97;
  s.http.openConnections = 3;
  s.http.requests = {{"/api/sysinfo", 200, 12}, {"/login", 302, 1}};
  vt::HttpDurations d;
  d.route = "/api/sysinfo";
  d.buckets[5] = 10;  // up to 0.25 s
  d.buckets[6] = 2;   // up to 0.5 s
  d.sumSeconds = 2.75;
  d.count = 12;
  vt::HttpDurations login;
  login.route = "/login";
  login.buckets[0] = 1;
  login.sumSeconds = 0.001;
  login.count = 1;
  s.http.durations = {d, login};
  s.sessions = 1;
  s.runningJobs = 0;
  s.liveLogClients = 2;
  s.historySeries = 24;
  s.historyBytes = 1500000;
  s.self = {1.5, 1799999000, 300000000, 20000000};
  s.openFds = 17;
  s.maxFds = 20000;
  return s;
}

}  // namespace

// The whole text against a golden file that promtool parses (its one lint: the node
// exporter's own camelCase names of /proc/meminfo fields, kept for existing dashboards)
// (VT_WRITE_GOLDEN=1 writes it anew).
TEST(Prometheus, GoldenText) {
  std::string text = vt::formatPrometheus(sampleScrape());
  std::string path = std::string(VT_TESTDATA) + "/metrics/testdata/scrape.prom";
  if (std::getenv("VT_WRITE_GOLDEN")) std::ofstream(path) << text;
  EXPECT_EQ(text, vt::testing::fixture("metrics", "scrape.prom"));
}

TEST(Prometheus, Names) {
  EXPECT_EQ(vt::memInfoMetricName("Active(anon)", true), "node_memory_Active_anon_bytes");
  EXPECT_EQ(vt::memInfoMetricName("HugePages_Total", false), "node_memory_HugePages_Total");
  EXPECT_EQ(vt::escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}
