/*
 * A detached thread adds a set of readings to one in-memory history at each step of the wall
 * clock, and the HTTP handlers answer from that history. The history, its lock and the scrape
 * token are the shared state; work that touches the history holds the lock briefly, and disk
 * writes and JSON building happen outside it. startMetrics sets everything up in a fixed order:
 * token, saved history, shutdown save, sampling thread. The Prometheus handler takes another path:
 * it reads the system's current counters on each request and takes from the history only its size.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/base/shutdown.h"
#include "core/http/session.h"
#include "core/system/files.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/state.h"
#include "metrics/history.h"
#include "metrics/prometheus.h"
#include "metrics/sampler.h"

namespace vt {
namespace {

// Checked after a sample, so a save falls on the first sample at or past this age.
constexpr std::chrono::seconds kSaveEvery{300};

// Guards history. std::mutex is not recursive, so code holding it must not call saveHistory,
// loadHistory or collectScrape, which lock it themselves.
std::mutex historyMu;
History history;

std::string historyFolder() { return stateDir() + "/metrics"; }
std::string historyFile() { return historyFolder() + "/history.bin"; }

// Runs on the sampling thread and as the shutdown hook. A failure is only logged: the history
// stays in memory, and a later save writes it whole.
void saveHistory() {
  std::string data;
  {
    // Only the serialising needs the lock; a slow disk must not hold up requests.
    std::lock_guard lock(historyMu);
    data = history.save();
  }
  if (auto made = makeDirs(historyFolder(), 0700); !made) {
    sayf("[Metrics] History not saved: {}\n", made.error());
    return;
  }
  if (auto saved = replaceFile(historyFile(), data, exactMode(0600)); !saved)
    sayf("[Metrics] History not saved: {}\n", saved.error());
}

void loadHistory() {
  auto data = readWholeFile(historyFile());
  if (!data) return;  // the first start
  auto loaded = History::load(*data);
  // The global history stays empty here, and the refused file remains on disk until the next
  // successful save replaces it.
  if (!loaded) {
    sayf("[Metrics] {} is not a history this version reads; starting anew\n", historyFile());
    return;
  }
  std::lock_guard lock(historyMu);
  history = std::move(*loaded);
}

void sampleForever() {
  Sampler sampler;
  // The steady clock measures the save interval, so setting the wall clock neither hurries nor
  // delays a save.
  auto lastSave = std::chrono::steady_clock::now();
  for (;;) {
    // On the wall clock's multiples of ten, so every sample has a slot of its own.
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Rounds down to a step, then goes one further, so the result is later than now: with a step
    // of 10, second 1007 gives 1010 and second 1010 gives 1020. A sample or save that overruns a
    // step skips slots and does not try to catch up.
    auto next =
        std::chrono::system_clock::time_point(std::chrono::seconds((secs / History::kStep + 1) * History::kStep));
    std::this_thread::sleep_until(next);
    // Read again after the sleep, because the thread may wake late; the sample carries the time it
    // was really taken.
    std::int64_t time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto &readings = sampler.sample(time);
    {
      std::lock_guard lock(historyMu);
      history.record(time, readings);
    }
    if (std::chrono::steady_clock::now() - lastSave >= kSaveEvery) {
      saveHistory();
      // Set after a failed save too, so the next try waits a full interval.
      lastSave = std::chrono::steady_clock::now();
    }
  }
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A series without a label gives an empty object, not null, so clients can treat both kinds alike.
Json labelsJson(const SeriesInfo &info) {
  Json labels = Json::object();
  if (!info.labelName.empty()) labels[info.labelName] = info.labelValue;
  return labels;
}

// Names starting with a dot are the "." and ".." entries, not descriptors. Returns 0 when the
// folder cannot be opened.
std::uint64_t countOpenFds() {
  std::uint64_t n = 0;
  if (DIR *dir = ::opendir("/proc/self/fd")) {
    while (dirent *e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
    if (n) --n;  // the folder's own descriptor
  }
  return n;
}

// Each source is read on its own: one that fails leaves its fields at their defaults and does not
// stop the rest. The caller must not hold historyMu.
Scrape collectScrape() {
  Scrape s;
  s.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  ProcReader reader;
  if (auto text = reader.read("/proc/stat")) parseProcStat(*text, s.stat);
  if (auto text = reader.read("/proc/meminfo"))
    forEachMemInfo(*text, [&](std::string_view name, std::uint64_t value, bool bytes) {
      s.memory.push_back({std::string(name), value, bytes});
    });
  if (auto text = reader.read("/proc/loadavg")) s.load = parseLoadAvg(*text);
  if (auto text = reader.read("/proc/self/mounts"))
    for (auto &m : realFilesystems(parseMounts(*text)))
      if (auto fs = readFsStats(m.mountPoint)) s.filesystems.push_back({m.device, m.fsType, m.mountPoint, *fs});
  if (auto text = reader.read("/proc/diskstats"))
    forEachDiskStat(*text, [&](const DiskStat &d) {
      // The kernel lists partitions beside the disks that hold them; without the filter, a sum
      // over devices would count the same I/O twice.
      if (isWholeDisk(d.name))
        s.disks.push_back({std::string(d.name), d.reads, d.readBytes, d.writes, d.writtenBytes, d.ioMillis});
    });
  if (auto text = reader.read("/proc/net/dev"))
    forEachNetDev(*text, [&](const NetDevStat &n) {
      s.interfaces.push_back({std::string(n.name), n.rxBytes, n.rxPackets, n.rxErrors, n.rxDropped, n.txBytes,
                              n.txPackets, n.txErrors, n.txDropped});
    });
  s.processes = countProcesses();

  s.http = httpStats();
  s.sessions = sessions.size();
  s.runningJobs = jobs().list(JobState::Running).size();
  // The set has no size query of its own; adding and removing a probe tells it.
  auto probe = std::make_shared<LogQueue>(1);
  s.liveLogClients = sseClients.add(probe) - 1;
  // Left in the set, the probe would be counted as a client by later scrapes.
  sseClients.remove(probe);
  {
    // One lock for both numbers, so they describe the same moment.
    std::lock_guard lock(historyMu);
    s.historySeries = history.size();
    s.historyBytes = history.memoryBytes();
  }
  std::string stat(reader.read("/proc/self/stat").value_or(""));
  std::string statm(reader.read("/proc/self/statm").value_or(""));
  // Must come after /proc/stat is parsed: the kernel gives a process's start in ticks since boot,
  // so the boot time and tick rate are needed to place it in Unix time. Memory in statm is counted
  // in pages, hence the page size.
  s.self = parseSelfStat(stat, statm, s.stat.bootTime, s.ticksPerSecond, ::sysconf(_SC_PAGESIZE));
  s.openFds = countOpenFds();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = limit.rlim_cur;
  return s;
}

// Written only in startMetrics, before the sampling thread exists; metricsToken hands out a
// reference to it without a lock.
std::string scrapeToken;

}  // namespace

std::string parseMetricsToken(std::string_view configText) {
  Json doc = parseJson(configText);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const Json *token = findMember(doc, "metrics_token");
  return token && token->is_string() ? token->get<std::string>() : std::string();
}

const std::string &metricsToken() { return scrapeToken; }

// Further calls do nothing, so there is one sampler. The order matters: loading after the thread
// started could overwrite new samples, and a shutdown save registered before the load could write
// an empty history over the file.
void startMetrics() {
  static std::once_flag started;
  std::call_once(started, [] {
    // A secret: read here, never part of Config, so never in a reply.
    if (auto config = readWholeFile(std::string(kConfigFile))) scrapeToken = parseMetricsToken(*config);
    loadHistory();
    onShutdown(saveHistory);
    std::thread(sampleForever).detach();
  });
}

std::optional<std::int64_t> parseHistoryRange(std::string_view text) {
  if (text == "1h") return 3600;
  if (text == "6h") return 6 * 3600;
  if (text == "24h") return 24 * 3600;
  if (text == "7d") return 7 * 24 * 3600;
  if (text == "30d") return 30 * 24 * 3600;
  return std::nullopt;
}

// An empty text, a leading or trailing comma and a double comma all leave an empty name, and one
// bad name refuses the whole list: "cpu," fails on its second name.
std::optional<std::vector<std::string>> parseSeriesNames(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes all that is left, which makes this the
    // last name.
    std::string_view name = text.substr(0, comma);
    if (name.empty() || name.size() > 256) return std::nullopt;
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("_:/.-@").find(c) == std::string_view::npos)
        return std::nullopt;
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

void handleMetricsHistory(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return replyText(res, 405, "Method not allowed");
  // The default stands in only for an absent parameter; a present but unknown one is answered with
  // 400.
  auto range = parseHistoryRange(req.queryParam("range").value_or("1h"));
  if (!range) return replyError(res, 400, "range: one of 1h, 6h, 24h, 7d, 30d");
  auto names = parseSeriesNames(req.queryParam("series").value_or("cpu"));
  if (!names) return replyError(res, 400, "series: names separated by commas");
  HistoryReply reply;
  {
    std::lock_guard lock(historyMu);
    reply = history.query(*names, *range, unixNow());
  }
  Json series = Json::array();
  // Ten-second points go out as [time, value], rolled-up ones as [time, average, minimum,
  // maximum]. A 7d query has step 300 and so gets four numbers a point.
  bool rollup = reply.step != History::kStep;
  for (const auto &s : reply.series) {
    Json points = Json::array();
    for (const auto &p : s.points) {
      // Points hold their time as a double; the cast makes it a JSON integer.
      if (rollup) points.push_back({static_cast<std::int64_t>(p[0]), p[1], p[2], p[3]});
      else points.push_back({static_cast<std::int64_t>(p[0]), p[1]});
    }
    series.push_back(Json{
        {"name", s.info.name}, {"unit", s.info.unit}, {"labels", labelsJson(s.info)}, {"points", std::move(points)}});
  }
  replyJson(res, 200, Json{{"step", reply.step}, {"series", std::move(series)}});
}

void handleMetricsSeries(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return replyText(res, 405, "Method not allowed");
  std::vector<SeriesInfo> list;
  {
    std::lock_guard lock(historyMu);
    list = history.list();
  }
  Json series = Json::array();
  for (const auto &info : list)
    series.push_back(
        Json{{"name", info.name}, {"family", info.family}, {"unit", info.unit}, {"labels", labelsJson(info)}});
  replyJson(res, 200, Json{{"series", std::move(series)}});
}

void handlePrometheusMetrics(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return replyText(res, 405, "Method not allowed");
  res.setContent(formatPrometheus(collectScrape()), kPrometheusContentType);
}

}  // namespace vt
