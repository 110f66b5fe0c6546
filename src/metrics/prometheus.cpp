/*
 * Turns one Scrape record into the text of a /metrics reply, appending to a single string from top
 * to bottom. Each metric family gets its HELP and TYPE lines once, followed directly by its
 * samples, and the loops are nested to keep that grouping. Lists that are empty and a load average
 * that is absent leave out their families altogether, while plain numbers are written even when
 * zero. Label values pass through one escaping function, so device names and mount points cannot
 * break a line.
 */
#include "metrics/prometheus.h"

#include <cctype>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace vt {
namespace {

// Collects the reply in out. It does not check the order of calls: the caller writes family once,
// then all samples of that family, before starting another.
class Writer {
 public:
  std::string out;

  // The name must be the same one the samples use, except for a histogram, whose samples add
  // _bucket, _sum or _count to it.
  void family(std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // A sample with no labels, or with labels already written as `name="value",...`.
  void sample(std::string_view name, std::string_view labels, double value) {
    // Labels go in as they are, so the caller must have escaped their values, as label does. A
    // name with labels comes out as node_disk_reads_completed_total{device="sda"} 12.
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.push_back(' ');
    number(value);
    out.push_back('\n');
  }
  // The argument's type picks the overload. Counters stay integers here because a double cannot
  // hold every whole number above 2^53: 9007199254740993 would come out as 9007199254740992.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    fmt::format_to(std::back_inserter(out), " {}\n", value);
  }
  // For a family with a single unlabelled sample. Labelled gauges, such as the filesystem ones,
  // call family once and sample in a loop.
  void gauge(std::string_view name, std::string_view help, double value) {
    family(name, help, "gauge");
    sample(name, "", value);
  }

 private:
  // The format wants the spellings NaN, +Inf and -Inf, while fmt would write nan and inf. Finite
  // values get the shortest digits that read back as the same double.
  void number(double v) {
    if (std::isnan(v)) out.append("NaN");
    else if (std::isinf(v)) out.append(v > 0 ? "+Inf" : "-Inf");
    else fmt::format_to(std::back_inserter(out), "{}", v);
  }
};

// Only the value is escaped; the name must already be a valid label name.
std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, escapeLabelValue(value));
}

// Writes one counter family with a sample for each item; T needs a name member. The return type of
// value decides how the number is written: an std::uint64_t stays exact, a double goes through
// number.
template <class T, class F>
void perDevice(Writer &w, const std::vector<T> &items, std::string_view name, std::string_view help, F value) {
  // Without this, an empty list would leave a header with no samples under it.
  if (items.empty()) return;
  w.family(name, help, "counter");
  for (const T &item : items) w.sample(name, label("device", item.name), value(item));
}

}  // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again: the three
// characters a"b become the four characters a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// With bytes set, "Active(anon)" becomes node_memory_Active_anon_bytes: the opening bracket turns
// into an underscore and the closing one is dropped. "HugePages_Total" without bytes becomes
// node_memory_HugePages_Total. Any other character that is not a letter or digit turns into an
// underscore, as metric names allow few others.
std::string memInfoMetricName(std::string_view name, bool bytes) {
  std::string out = "node_memory_";
  for (char c : name) {
    if (c == '(') out += '_';
    else if (c == ')') continue;
    else out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  if (bytes) out += "_bytes";
  return out;
}

std::string formatPrometheus(const Scrape &s) {
  Writer w;
  // sysconf returns -1 on failure, so a rate that is not positive falls back to 100; the CPU times
  // below are divided by it.
  double hz = s.ticksPerSecond > 0 ? static_cast<double>(s.ticksPerSecond) : 100.0;

  // ---- the machine, as the node exporter names it ----
  w.gauge("node_boot_time_seconds", "Node boot time, in unixtime.", static_cast<double>(s.stat.bootTime));
  w.gauge("node_time_seconds", "System time in seconds since epoch (1970).", s.time);
  w.family("node_context_switches_total", "Total number of context switches.", "counter");
  w.sample("node_context_switches_total", "", s.stat.contextSwitches);
  w.family("node_forks_total", "Total number of forks.", "counter");
  w.sample("node_forks_total", "", s.stat.forks);
  w.family("node_intr_total", "Total number of interrupts serviced.", "counter");
  w.sample("node_intr_total", "", s.stat.interrupts);
  w.gauge("node_procs_running", "Number of processes in runnable state.", static_cast<double>(s.stat.running));
  w.gauge("node_procs_blocked", "Number of processes blocked waiting for I/O to complete.",
          static_cast<double>(s.stat.blocked));
  w.gauge("node_processes_pids", "Number of PIDs", s.processes);

  if (!s.stat.cpus.empty()) {
    w.family("node_cpu_seconds_total", "Seconds the CPUs spent in each mode.", "counter");
    // The cpu label is the position in the list. Ticks become seconds: 12345 idle ticks at 100 a
    // second are written as 123.45.
    for (std::size_t i = 0; i < s.stat.cpus.size(); ++i) {
      const CpuTimes &t = s.stat.cpus[i];
      const std::pair<std::string_view, std::uint64_t> modes[] = {
          {"idle", t.idle},       {"iowait", t.iowait}, {"irq", t.irq},       {"nice", t.nice},
          {"softirq", t.softirq}, {"steal", t.steal},   {"system", t.system}, {"user", t.user}};
      for (const auto &[mode, ticks] : modes)
        w.sample("node_cpu_seconds_total", fmt::format("cpu=\"{}\",mode=\"{}\"", i, mode),
                 static_cast<double>(ticks) / hz);
    }
  }

  // When the load could not be read, the three families are missing; zeros would look like an idle
  // machine.
  if (s.load) {
    w.gauge("node_load1", "1m load average.", s.load->one);
    w.gauge("node_load5", "5m load average.", s.load->five);
    w.gauge("node_load15", "15m load average.", s.load->fifteen);
  }

  for (const auto &m : s.memory) {
    // Each field of /proc/meminfo is a family of its own, so the set of names follows what the
    // kernel reports.
    std::string name = memInfoMetricName(m.name, m.bytes);
    // The 12 is the length of "node_memory_", the prefix memInfoMetricName puts in front; the two
    // must change together. The help for node_memory_MemFree_bytes then names MemFree_bytes.
    w.gauge(name, fmt::format("Memory information field {}.", name.substr(12)), static_cast<double>(m.value));
  }

  if (!s.filesystems.empty()) {
    // One row for each family. The lambdas capture nothing, so they convert to plain function
    // pointers.
    struct Field {
      std::string_view name, help;
      double (*value)(const FsStats &);
    };
    const Field fields[] = {
        {"node_filesystem_avail_bytes", "Filesystem space available to non-root users in bytes.",
         [](const FsStats &f) { return static_cast<double>(f.avail); }},
        {"node_filesystem_files", "Filesystem total file nodes.",
         [](const FsStats &f) { return static_cast<double>(f.files); }},
        {"node_filesystem_files_free", "Filesystem total free file nodes.",
         [](const FsStats &f) { return static_cast<double>(f.filesFree); }},
        {"node_filesystem_free_bytes", "Filesystem free space in bytes.",
         [](const FsStats &f) { return static_cast<double>(f.free); }},
        {"node_filesystem_readonly", "Filesystem read-only status.",
         [](const FsStats &f) { return f.readOnly ? 1.0 : 0.0; }},
        {"node_filesystem_size_bytes", "Filesystem size in bytes.",
         [](const FsStats &f) { return static_cast<double>(f.size); }},
    };
    // Fields outside, filesystems inside: the format wants a family's samples together. Two
    // filesystems give six families of two samples each. Swapping the loops would repeat the
    // headers and scatter the samples.
    for (const Field &f : fields) {
      w.family(f.name, f.help, "gauge");
      for (const auto &fs : s.filesystems)
        w.sample(
            f.name,
            label("device", fs.device) + "," + label("fstype", fs.fsType) + "," + label("mountpoint", fs.mountPoint),
            f.value(fs.stats));
    }
  }

  using Disk = Scrape::Disk;
  // The one disk value that is a double: milliseconds become seconds, so 1500 is written as 1.5.
  // The other disk counters are passed on as integers.
  perDevice(w, s.disks, "node_disk_io_time_seconds_total", "Total seconds spent doing I/Os.",
            [](const Disk &d) { return static_cast<double>(d.ioMillis) / 1000.0; });
  perDevice(w, s.disks, "node_disk_read_bytes_total", "The total number of bytes read successfully.",
            [](const Disk &d) { return d.readBytes; });
  perDevice(w, s.disks, "node_disk_reads_completed_total", "The total number of reads completed successfully.",
            [](const Disk &d) { return d.reads; });
  perDevice(w, s.disks, "node_disk_writes_completed_total", "The total number of writes completed successfully.",
            [](const Disk &d) { return d.writes; });
  perDevice(w, s.disks, "node_disk_written_bytes_total", "The total number of bytes written successfully.",
            [](const Disk &d) { return d.writtenBytes; });

  using Net = Scrape::NetDev;
  // The eight interface families read the same list, so without interfaces all eight are absent.
  perDevice(w, s.interfaces, "node_network_receive_bytes_total", "Network device statistic receive_bytes.",
            [](const Net &n) { return n.rxBytes; });
  perDevice(w, s.interfaces, "node_network_receive_drop_total", "Network device statistic receive_drop.",
            [](const Net &n) { return n.rxDropped; });
  perDevice(w, s.interfaces, "node_network_receive_errs_total", "Network device statistic receive_errs.",
            [](const Net &n) { return n.rxErrors; });
  perDevice(w, s.interfaces, "node_network_receive_packets_total", "Network device statistic receive_packets.",
            [](const Net &n) { return n.rxPackets; });
  perDevice(w, s.interfaces, "node_network_transmit_bytes_total", "Network device statistic transmit_bytes.",
            [](const Net &n) { return n.txBytes; });
  perDevice(w, s.interfaces, "node_network_transmit_drop_total", "Network device statistic transmit_drop.",
            [](const Net &n) { return n.txDropped; });
  perDevice(w, s.interfaces, "node_network_transmit_errs_total", "Network device statistic transmit_errs.",
            [](const Net &n) { return n.txErrors; });
  perDevice(w, s.interfaces, "node_network_transmit_packets_total", "Network device statistic transmit_packets.",
            [](const Net &n) { return n.txPackets; });

  // ---- the panel ----
  if (!s.http.requests.empty()) {
    w.family("vantorel_http_requests_total", "HTTP requests answered, by route and status code.", "counter");
    // Expects one record for each pair of route and status; a repeated pair would write the same
    // series twice.
    for (const auto &r : s.http.requests)
      w.sample("vantorel_http_requests_total", label("route", r.route) + "," + label("code", std::to_string(r.status)),
               r.count);
  }
  if (!s.http.durations.empty()) {
    constexpr std::string_view name = "vantorel_http_request_duration_seconds";
    w.family(name, "Time from a request's header to its reply, by route.", "histogram");
    for (const auto &d : s.http.durations) {
      std::string route = label("route", d.route);
      // Starts at zero for each route, since a running total must not carry over to the next.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < d.buckets.size(); ++i) {
        // The record counts each bucket separately, but the format wants each bucket to include
        // all the smaller ones: counts of 2, 3 and 1 are written as 2, 5 and 6.
        cumulative += d.buckets[i];
        // The bucket after the last bound has no upper limit and is written as +Inf, so buckets
        // should hold one entry more than kHttpDurationBounds.
        std::string le = i < kHttpDurationBounds.size() ? fmt::format("{}", kHttpDurationBounds[i]) : "+Inf";
        w.sample(fmt::format("{}_bucket", name), route + ",le=\"" + le + "\"", cumulative);
      }
      // Sum and count belong to the histogram family above and get no header of their own. The
      // format expects the count to equal the +Inf bucket.
      w.sample(fmt::format("{}_sum", name), route, d.sumSeconds);
      w.sample(fmt::format("{}_count", name), route, d.count);
    }
  }
  w.gauge("vantorel_http_connections", "HTTP connections open.", static_cast<double>(s.http.openConnections));
  w.gauge("vantorel_sessions", "Login sessions alive.", static_cast<double>(s.sessions));
  w.gauge("vantorel_jobs_running", "Jobs running.", static_cast<double>(s.runningJobs));
  w.gauge("vantorel_live_log_clients", "Clients following the live log.", static_cast<double>(s.liveLogClients));
  w.gauge("vantorel_metrics_series", "Series in the panel's own history.", static_cast<double>(s.historySeries));
  w.gauge("vantorel_metrics_history_bytes", "Memory held by the panel's own history.",
          static_cast<double>(s.historyBytes));

  // ---- the standard process metrics ----
  w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
  // Written with family and sample because gauge would declare the wrong type for a total that
  // only grows.
  w.sample("process_cpu_seconds_total", "", s.self.cpuSeconds);
  // The two descriptor numbers are 0 when collectScrape could not read them.
  w.gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(s.maxFds));
  w.gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(s.openFds));
  w.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", static_cast<double>(s.self.residentBytes));
  w.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", s.self.startTime);
  w.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(s.self.virtualBytes));
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(w.out);
}

}  // namespace vt
