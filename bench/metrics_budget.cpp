// The budget of the panel's own history: memory with 30 series full (30 days
// of samples through the real recording path), the size of the saved file,
// and the processor time one sample of this machine costs.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "metrics/history.h"
#include "metrics/sampler.h"

namespace {

// Counts processor time of the calling thread alone, so waiting and other threads stay out of the
// figures. The value means something only as the difference of two calls.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  using namespace vt;
  // 30 series shaped like a small server's: 15 machine-wide, 2 file systems, 2 disks, 2 interfaces (x2 each), 7 more.
  std::vector<std::string> labels;
  std::vector<Reading> readings;
  const char *families[] = {"cpu",      "cpu_user",   "cpu_system", "cpu_iowait", "cpu_steal",
                            "load1",    "load5",      "load15",     "mem_total",  "mem_available",
                            "mem_used", "mem_cached", "swap_used",  "processes",  "panel_rss"};
  // Fifteen unlabelled readings here and fifteen net_rx readings told apart by device below make
  // the 30 series.
  for (const char *f : families) readings.push_back({f, "bytes", "", "", 0});
  for (int i = 0; i < 15; ++i) labels.push_back("dev" + std::to_string(i));
  for (const auto &l : labels) readings.push_back({"net_rx", "bytes_per_second", "device", l, 0});

  History history;
  // A fixed start gives the recording the same timestamps, and so the same values, on each run.
  const std::int64_t start = 1'800'000'000;
  const std::int64_t end = start + History::kKeepSeconds;
  double recordCpu = 0;
  for (std::int64_t t = start; t < end; t += History::kStep) {
    // Each series follows a sine of its own period, between 0 and 2,000,000, so values keep
    // changing and no two series run alike.
    for (std::size_t i = 0; i < readings.size(); ++i)
      readings[i].value = 1e6 * (1 + std::sin(static_cast<double>(t) / (3000.0 + 100 * i)));
    // The clock is read right around record(), which keeps the cost of making up the values out of
    // recordCpu.
    double before = cpuSeconds();
    history.record(t, readings);
    recordCpu += cpuSeconds() - before;
  }
  std::size_t samples = static_cast<std::size_t>((end - start) / History::kStep);
  std::printf("history: %zu series, 30 days of 10-second samples recorded\n", history.size());
  std::printf("  memory            %.2f MiB (budget 2 MiB)\n", history.memoryBytes() / 1048576.0);
  auto saved = history.save();
  std::printf("  saved file        %.2f MiB (budget 4 MiB)\n", saved.size() / 1048576.0);
  double saveStart = cpuSeconds();
  // Ten saves are averaged: seconds / 10 * 1e3 gives milliseconds for one.
  for (int i = 0; i < 10; ++i) saved = history.save();
  std::printf("  save (encode)     %.2f ms\n", (cpuSeconds() - saveStart) / 10 * 1e3);
  std::printf("  record            %.1f us per sample of 30 series\n", recordCpu / static_cast<double>(samples) * 1e6);

  Sampler sampler;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // This first sample runs before the clock starts, so any one-time cost stays out of the average.
  sampler.sample(now);
  constexpr int kRuns = 2000;
  std::size_t count = 0;
  double before = cpuSeconds();
  // The runs follow each other without a pause; only the timestamps passed in move on by kStep.
  for (int i = 1; i <= kRuns; ++i) count = sampler.sample(now + i * History::kStep).size();
  double perSample = (cpuSeconds() - before) / kRuns;
  std::printf("sampler: %zu readings from this machine's /proc and statvfs\n", count);
  std::printf("  one sample        %.1f us of processor time\n", perSample * 1e6);
  // Processor seconds per sample over the seconds between samples: 500 us every 10 s would print
  // 0.0050 %.
  std::printf("  every 10 s        %.4f %% of a core (budget 0.1 %%), with recording\n",
              (perSample + recordCpu / static_cast<double>(samples)) / History::kStep * 100);
  return 0;
}
