/*
 * Closes descriptors and writes whole buffers.
 */
#include "core/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vt {

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  // Makes a second reset, or the destructor after one, do nothing.
  fd = -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // Gives callers a reason, as write set none.
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vt
