/*
 * Turns process listings, raw command lines and kill requests into values. Malformed numbers
 * become 0 rather than errors, and rows that are too short are dropped. A listing is sorted before
 * it is cut, so the busiest processes are the ones kept.
 */
#include "processes/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/base/lenient_json.h"
#include "core/base/text.h"

namespace vt {
namespace {

template <class T>
T number(std::string_view text) {
  T value{};
  // from_chars takes no leading plus, so "+5" would otherwise become 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" gives 0, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return T{};
  // from_chars also reads "nan" and "inf", and a NaN would break the order std::sort relies on.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return T{};  // keeps the ordering below well defined
  }
  return value;
}

}  // namespace

std::vector<ProcessInfo> parseProcessList(std::string_view psOutput) {
  std::vector<ProcessInfo> list;
  while (!psOutput.empty()) {
    auto nl = psOutput.find('\n');
    std::string_view line = psOutput.substr(0, nl);
    psOutput = nl == std::string_view::npos ? std::string_view() : psOutput.substr(nl + 1);
    auto f = splitFields(line);
    if (f.size() < 5) continue;
    ProcessInfo p;
    p.PID = number<int>(f[0]);
    p.User = std::string(f[1]);
    p.CPU = number<double>(f[2]);
    p.MEM = number<double>(f[3]);
    // The command was split at blanks too, so it is joined again with single spaces.
    for (std::size_t i = 4; i < f.size(); ++i) {
      if (i > 4) p.Command += ' ';
      p.Command += f[i];
    }
    list.push_back(std::move(p));
  }
  std::sort(list.begin(), list.end(), [](const ProcessInfo &a, const ProcessInfo &b) { return a.CPU > b.CPU; });
  if (list.size() > kTopProcesses) list.resize(kTopProcesses);
  return list;
}

std::string commandLine(std::string_view cmdline, std::string_view name) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  // Kernel threads have an empty command line and are shown by name. Otherwise "ls\0-l\0" becomes
  // "ls -l".
  if (cmdline.empty()) return "[" + std::string(name) + "]";
  std::string line(cmdline.substr(0, kMaxCommandLine));
  for (char &c : line) {
    if (c == '\0' || c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return line;
}

std::optional<long long> parseKillRequest(std::string_view body) {
  std::string action;
  long long pid = 0;
  decodeLeniently(body, {{"action", &action}, {"pid", &pid}});
  // A missing member keeps its default and is refused here. To kill(), 0 and negative numbers mean
  // process groups, not one process.
  if (action != "kill" || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace vt
