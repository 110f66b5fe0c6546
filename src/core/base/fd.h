// An open file descriptor owned by one scope, and writing a whole buffer to one.
#pragma once

#include <string_view>
#include <utility>

namespace vt {

// Closes what it holds when it goes; -1 holds nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  void reset();
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
};

// Writes all of `data`, again after a signal or a short write; false (with
// errno set) when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace vt
