/*
 * Looks up users and groups in the system's account database, reads password fields out of shadow
 * text, and answers from these whether an account is locked or is an administrator. The four
 * lookups share one pattern: a reentrant call into a local buffer, repeated with a larger one when
 * it is too small, then separate errors for a failed lookup and an unknown name or id.
 */
#include "core/system/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/config.h"

namespace vt {

std::expected<Account, std::string> lookupAccount(const std::string &name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return std::unexpected("user: lookup username " + name + ": " + std::strerror(rc));
  // An unknown user is not an error to getpwnam_r: it returns 0 and leaves `found` null, so both
  // must be checked.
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
  // pw_name points into buf, so the name is copied out before buf is freed.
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

// Returns the second field of the user's line: "ann:!x:19000" gives "!x" for "ann". The name must
// match up to the colon, so "an" does not find it. An empty field gives an empty string; nullopt
// means that the user has no line.
std::optional<std::string> findShadowHash(std::string_view shadowText, std::string_view user) {
  while (!shadowText.empty()) {
    auto nl = shadowText.find('\n');
    std::string_view line = shadowText.substr(0, nl);
    shadowText = nl == std::string_view::npos ? std::string_view() : shadowText.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != user) continue;
    std::string_view rest = line.substr(colon + 1);
    return std::string(rest.substr(0, rest.find(':')));
  }
  return std::nullopt;
}

bool isLockedHash(std::string_view hash) { return hash.empty() || hash == "*" || hash == "!" || hash == "!!"; }

// Also catches a hash with '!' put in front, such as "!abc", which isLockedHash alone does not
// count as locked.
bool isLockedAccountHash(std::string_view hash) { return isLockedHash(hash) || hash.starts_with('!'); }

std::expected<bool, std::string> accountLocked(const std::string &name) {
  auto shadow = readWholeFile("/etc/shadow");
  if (!shadow) return std::unexpected(shadow.error());
  auto hash = findShadowHash(*shadow, name);
  // The text holds the hashes of all accounts, so it is wiped once the one needed is copied out.
  // explicit_bzero is used because a plain memset of memory about to be freed may be optimised
  // away.
  explicit_bzero(shadow->data(), shadow->size());
  // An account without a shadow line counts as locked.
  bool locked = !hash || isLockedAccountHash(*hash);
  if (hash) explicit_bzero(hash->data(), hash->size());
  return locked;
}

std::expected<bool, std::string> isAdministrator(const Account &account, const std::vector<std::string> &adminGroups) {
  if (account.uid == 0) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    // The list includes account.gid, so a primary group counts as well. When the array is too
    // small the call returns -1 and puts the needed size in n: with 100 groups the first try
    // fails, the array grows from 64 to 100, and the second succeeds.
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      break;
    }
    // A failure that asks for no more room would repeat forever, so it ends as an error.
    if (n <= static_cast<int>(groups.size()))
      return std::unexpected("group: cannot list the groups of " + account.name);
    groups.resize(static_cast<std::size_t>(n));
  }
  for (const auto &name : adminGroups) {
    auto gid = lookupGroup(name);
    if (!gid) continue;  // a group the machine does not have makes nobody an administrator
    if (std::find(groups.begin(), groups.end(), *gid) != groups.end()) return true;
  }
  return false;
}

}  // namespace vt
