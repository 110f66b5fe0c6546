/*
 * Tests each character against a fixed ASCII set, independent of locale; the stricter first
 * character keeps out option-like names such as "-y".
 */
#include "core/system/packages.h"

#include <algorithm>

namespace vt {

bool isDebianPackageName(std::string_view name) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !lowerOrDigit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return lowerOrDigit(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace vt
