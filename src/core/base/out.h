// Diagnostics on standard output, one whole write per call so that lines
// from concurrent requests never mix.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vt {

void say(std::string_view text);

template <class... Args>
void sayf(fmt::format_string<Args...> format, Args &&...args) {
  say(fmt::format(format, std::forward<Args>(args)...));
}

// A value that came with a request (a user name, a path, a method ...), as it
// may appear inside a line of standard output or of the live log: C0 control
// characters and DEL are written as \n, \r, \t or \xHH, so that the value
// can neither start a line of its own nor drive the terminal that shows it.
std::string escapeControls(std::string_view value);

// Fatal start-up error: date and time, the message, exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vt
