/*
 * Writes text to standard output, flushed at every call, and ends the process on a fatal error,
 * flushing standard output before the stamped message goes to standard error.
 */
#include "core/out.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vt {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fflush(stdout);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
  std::exit(1);
}

}  // namespace vt
