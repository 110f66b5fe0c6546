/*
 * Locates the state folder and creates folder paths; an empty VT_STATE_DIR counts as unset.
 */
#include "core/system/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vt {

std::string stateDir() {
  if (const char *dir = std::getenv("VT_STATE_DIR"); dir && *dir) return dir;
  return "/var/lib/vantorel";
}

std::expected<void, std::string> makeDirs(const std::string &dir, unsigned mode) {
  // For "/a/b" this makes "/a" with 0755, then "/a/b" with the given mode. EEXIST is passed over,
  // so repeated calls succeed.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), pos == dir.size() ? mode : 0755) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + part + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace vt
