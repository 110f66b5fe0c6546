// Diagnostics on standard output, one whole write per call so that lines
// from concurrent requests never mix.
#pragma once

#include <string_view>

#include <fmt/core.h>

namespace vt {

void say(std::string_view text);

template <class... Args>
void sayf(fmt::format_string<Args...> format, Args &&...args) {
  say(fmt::format(format, std::forward<Args>(args)...));
}

// Fatal start-up error: date and time, the message, exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vt
