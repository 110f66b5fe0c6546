// Time-based one-time codes (RFC 6238: HMAC-SHA1, 6 digits, 30-second steps)
// as a second factor, and the store of the accounts that use them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

std::string base32Encode(std::string_view bytes);
// Upper or lower case, spaces and '=' padding ignored; nullopt on any other character.
std::optional<std::string> base32Decode(std::string_view text);

// The 6-digit code of a step, with leading zeros.
std::string totpCode(std::string_view key, std::int64_t step);

// Seconds since the epoch; tests replace it.
extern std::function<std::int64_t()> totpClock;
inline constexpr std::int64_t kTotpStep = 30;

// 20 random bytes as base32 (32 characters).
std::string newTotpSecret();

// The step among now-1, now, now+1 whose code equals `code` (compared in
// constant time), later than `after`; nullopt when none.
std::optional<std::int64_t> matchTotp(std::string_view key, std::string_view code, std::int64_t after,
                                      std::int64_t now = totpClock());

// Enrolled accounts, kept in a 0600 JSON file rewritten whole on every change:
// {"user": {"secret": BASE32, "lastStep": N}}. The last step used is kept so
// that a code counts once.
class TotpStore {
 public:
  explicit TotpStore(std::string path) : path_(std::move(path)) {}
  bool enrolled(const std::string &user);
  // Checks a code for an enrolled user and uses it up.
  bool verify(const std::string &user, std::string_view code);
  // Enrols with `secret` when `code` is valid for it.
  std::expected<bool, std::string> enrol(const std::string &user, const std::string &secret, std::string_view code);
  // Removes the enrolment when `code` is valid.
  std::expected<bool, std::string> disable(const std::string &user, std::string_view code);

 private:
  struct Entry {
    std::string secret;
    std::int64_t lastStep = 0;
  };
  void load();
  std::expected<void, std::string> save();
  std::mutex mu_;
  std::string path_;
  bool loaded_ = false;
  std::map<std::string, Entry> entries_;
};

// The store under the state folder.
TotpStore &totpStore();

}  // namespace vt
