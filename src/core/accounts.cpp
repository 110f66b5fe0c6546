#include "core/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt {

std::expected<Account, std::string> lookupAccount(const std::string &name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return std::unexpected("user: lookup username " + name + ": " + std::strerror(rc));
  if (!found) return std::unexpected("user: unknown user " + name);
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir};
}

}  // namespace vt
