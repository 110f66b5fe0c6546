// System accounts, looked up in the account database (files, NSS).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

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

}  // namespace vt
