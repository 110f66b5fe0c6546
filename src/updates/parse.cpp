#include "updates/parse.h"

#include <optional>

#include "core/base/text.h"

namespace vt {
namespace {

constexpr std::string_view kUpgradableFrom = "[upgradable from: ";

// Reads up to the next blank (at least one character); nullopt when there is none.
std::optional<std::string_view> word(std::string_view &s) {
  std::size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  if (n == 0) return std::nullopt;
  auto w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

// Skips a run of blanks; false when there is none.
bool blanks(std::string_view &s) {
  std::size_t n = 0;
  while (n < s.size() && isBlank(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

std::optional<PackageUpdate> parseLine(std::string_view s) {
  PackageUpdate u;
  auto slash = s.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  u.Name = std::string(s.substr(0, slash));
  s.remove_prefix(slash + 1);
  // The archive list may be empty; it runs to the next blank.
  std::size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  u.Archive = std::string(s.substr(0, n));
  s.remove_prefix(n);
  if (!blanks(s)) return std::nullopt;
  auto version = word(s);
  if (!version || !blanks(s) || !word(s) || !blanks(s)) return std::nullopt;
  u.New = std::string(*version);
  if (!s.starts_with(kUpgradableFrom)) return std::nullopt;
  s.remove_prefix(kUpgradableFrom.size());
  auto close = s.find(']');
  if (close == 0 || close == std::string_view::npos) return std::nullopt;
  u.Current = std::string(s.substr(0, close));
  return u;
}

}  // namespace

std::vector<PackageUpdate> parseAptList(std::string_view listing) {
  std::vector<PackageUpdate> list;
  forEachLine(listing, [&](std::string_view raw) {
    std::string_view line = trimBlanks(raw);
    if (line.empty() || line.starts_with("Listing...")) return;
    if (auto update = parseLine(line)) list.push_back(std::move(*update));
  });
  return list;
}

bool isSecurityUpdate(const PackageUpdate &update) {
  return update.Archive.find("security") != std::string::npos || update.Name.find("-security") != std::string::npos;
}

}  // namespace vt
