/*
 * Turns elapsed nanoseconds and epoch seconds into text. formatDuration picks the unit by size and
 * leaves the decimals to withFraction, which works on integers so that no digit is lost to
 * rounding.
 */
#include "core/base/duration.h"

#include <cstdint>
#include <ctime>

namespace vt {
namespace {

// `value` scaled down by 10^digits, written with its fraction and without
// trailing zeros (and without the point when the fraction is zero).
std::string withFraction(std::uint64_t value, int digits) {
  std::string frac;
  bool significant = false;
  // Digits come off the low end: 12500 with 3 digits drops two zeros, keeps the 5 and leaves 12,
  // giving "12.5".
  for (int i = 0; i < digits; ++i) {
    auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
    value /= 10;
  }
  std::string out = std::to_string(value);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds elapsed) {
  long long ns = elapsed.count();
  bool negative = ns < 0;
  // Negating as unsigned keeps the lowest long long from overflowing.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000'000) {
    out = withFraction(u, 3) + "\u00b5s";
  } else if (u < 1000'000'000) {
    out = withFraction(u, 6) + "ms";
  } else {
    std::uint64_t secondsWhole = u / 1000'000'000;
    // Seconds within the minute: 64.25 s leaves 4.25 here and 1 minute below.
    std::string seconds = withFraction(u % 60'000'000'000, 9) + "s";
    std::uint64_t minutes = secondsWhole / 60;
    if (minutes > 0) {
      // Minutes are written even when 0 once there are hours, as in 2h0m1s.
      std::string head = std::to_string(minutes % 60) + "m";
      if (minutes / 60 > 0) head = std::to_string(minutes / 60) + "h" + head;
      seconds = head + seconds;
    }
    out = seconds;
  }
  return negative ? "-" + out : out;
}

std::string rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace vt
