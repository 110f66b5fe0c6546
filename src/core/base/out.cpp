/*
 * Writes text to standard output, makes control characters visible, and ends the process on a
 * fatal error.
 */
#include "core/base/out.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vt {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string escapeControls(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Where char is signed, UTF-8 bytes are negative and would compare below 0x20; the cast keeps
    // them out of the escapes.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High digit first: byte 0x1b gives 1, then b, so \x1b.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

void fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Puts pending standard output ahead of the error line.
  std::fflush(stdout);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
  std::exit(1);
}

}  // namespace vt
