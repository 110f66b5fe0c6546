/*
 * Looks up users and groups in the system's account database, by name or by number, through the
 * reentrant libc calls. All four functions work alike: call with a 16 KiB buffer, double it while
 * the call answers ERANGE, then tell a failed lookup from a missing entry. They share no state.
 */
#include "core/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt {

// The strings in pw point into buf, so they are copied into the Account before buf goes.
std::expected<Account, std::string> lookupAccount(const std::string &name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  // These calls return the error number itself, so rc is what strerror gets, not errno.
  if (rc != 0) return std::unexpected("user: lookup username " + name + ": " + std::strerror(rc));
  // A return of 0 with a null result means the lookup worked and no such user exists.
  if (!found) return std::unexpected("user: unknown user " + name);
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir};
}

std::expected<std::string, std::string> accountNameOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return std::unexpected("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
  if (!found) return std::unexpected("user: unknown userid " + std::to_string(uid));
  return std::string(pw.pw_name);
}

std::expected<std::string, std::string> groupNameOf(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group *found = nullptr;
  int rc;
  while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return std::unexpected("group: lookup groupid " + std::to_string(gid) + ": " + std::strerror(rc));
  if (!found) return std::unexpected("group: unknown groupid " + std::to_string(gid));
  return std::string(gr.gr_name);
}

// Only the number is handed back, so nothing refers to buf afterwards.
std::expected<gid_t, std::string> lookupGroup(const std::string &name) {
  std::vector<char> buf(16384);
  group gr{};
  group *found = nullptr;
  int rc;
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return std::unexpected("group: lookup groupname " + name + ": " + std::strerror(rc));
  if (!found) return std::unexpected("group: unknown group " + name);
  return gr.gr_gid;
}

}  // namespace vt
