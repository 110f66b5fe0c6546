// Small text helpers shared by the parsers of program output and system files.
#pragma once

#include <string_view>
#include <vector>

namespace vt {

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line: runs of non-blank characters, in order.
std::vector<std::string_view> splitFields(std::string_view line);

// `s` without its leading and trailing blanks.
std::string_view trimBlanks(std::string_view s);

// `s` without leading and trailing spaces and tabs (the optional white space of HTTP).
std::string_view trimSpacesTabs(std::string_view s);

// Calls `each` with every line of `text`, without its line feed or a carriage
// return before it; a final line without a line feed counts too.
template <class F>
void forEachLine(std::string_view text, F each) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  }
}

}  // namespace vt
