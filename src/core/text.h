// Small text helpers shared by the parsers of program output and system files.
#pragma once

#include <string_view>
#include <vector>

namespace vt {

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words of a line: runs of non-blank characters, in order.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace vt
