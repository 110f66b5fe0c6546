// System accounts, looked up in the account database (files, NSS).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

std::expected<Account, std::string> lookupAccount(const std::string &name);

}  // namespace vt

namespace vt {

// The names of numeric ids, and a group by name; an error when there is none.
std::expected<std::string, std::string> accountNameOf(uid_t uid);
std::expected<std::string, std::string> groupNameOf(gid_t gid);
std::expected<gid_t, std::string> lookupGroup(const std::string &name);

// The stored hash of a user in shadow file text; nullopt when no line names the user.
std::optional<std::string> findShadowHash(std::string_view shadowText, std::string_view user);
// No password can match: empty, "*", "!" or "!!".
bool isLockedHash(std::string_view hash);
// Locked as `passwd -l` and `usermod -L` lock (a leading '!'), or with no usable password at all.
bool isLockedAccountHash(std::string_view hash);

// Whether the account's entry in /etc/shadow is locked (isLockedAccountHash); an
// account without an entry counts as locked. An error when the file cannot be read.
std::expected<bool, std::string> accountLocked(const std::string &name);

// Root (user id 0) or a member of one of `adminGroups`, as its primary group
// or a supplementary one. An error when the account database cannot tell.
std::expected<bool, std::string> isAdministrator(const Account &account, const std::vector<std::string> &adminGroups);

}  // namespace vt
