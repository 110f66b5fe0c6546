/*
 * Finds the state folder, creates folder chains, and replaces a file by filling a temporary one
 * and renaming it over the target. Failures come back as text naming the step and the path.
 */
#include "core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/session.h"

namespace vt {

std::string stateDir() {
  // An empty variable counts as unset.
  if (const char *dir = std::getenv("VT_STATE_DIR"); dir && *dir) return dir;
  return "/var/lib/vantorel";
}

std::expected<void, std::string> makeDirs(const std::string &dir, unsigned mode) {
  // Stops at each slash and at the end: "/a/b" makes "/a", then "/a/b". Only the last folder gets
  // `mode`, and existing ones keep theirs.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), pos == dir.size() ? mode : 0755) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + part + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<void, std::string> writeFileAtomic(const std::string &path, std::string_view content, unsigned mode) {
  // Kept beside the target, since rename cannot cross file systems.
  std::string temp = path + ".tmp-" + generateRandomString(8);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("open " + temp + ": " + std::strerror(errno));
  auto fail = [&](const std::string &what) {
    // Built first, because close and unlink may overwrite errno.
    std::string message = what + " " + temp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  };
  ::fchmod(fd, mode);  // the umask may have taken bits away
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not point at data still unwritten after a
  // crash.
  if (::fsync(fd) != 0) return fail("fsync");
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string message = "rename " + temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return {};
}

}  // namespace vt
