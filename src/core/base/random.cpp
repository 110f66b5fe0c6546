/*
 * Turns kernel random bytes into hexadecimal text, and compares two texts by gathering all their
 * differences before answering.
 */
#include "core/base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/out.h"

namespace vt {

std::string generateRandomString(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // there.
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("crypto/rand: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // Each byte gives two digits: n = 12 makes 24 and keeps 12, which is 48 random bits.
  hex.resize(n);
  return hex;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Runs over the longer text whatever the contents, so timing tells at most the length.
  std::size_t n = std::max(a.size(), b.size());
  // Starts at 1 for unequal lengths because missing bytes count as 0 below.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace vt
