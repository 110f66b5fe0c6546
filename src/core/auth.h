// Who may use the panel: login with the one-time password, the panel
// password or the account's own system password; sessions kept in memory.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http.h"
#include "core/session.h"

namespace vt {


// The stored hash of a user in shadow file text; nullopt when no line names the user.
std::optional<std::string> findShadowHash(std::string_view shadowText, std::string_view user);
bool isLockedHash(std::string_view hash);
// crypt(3) of the password with the stored hash as the setting equals the hash.
bool hashMatches(const std::string &password, const std::string &storedHash);
// The system password check; prints its reasons on standard output.
bool verifyPassword(const std::string &user, const std::string &password);

// Login attempts per client address. An attempt counts as a failure from
// the moment it is let through until it succeeds; from the fifth failure in
// a row on, the address is refused for 1 s, then 2 s, 4 s ... up to 5 minutes.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kMaxRefusal{300};

  // While the address is refused: how long it still is, in whole seconds
  // rounded up (at least 1). nullopt when it may try.
  std::optional<std::chrono::seconds> refusal(const std::string &address, Clock::time_point now = Clock::now());
  // Checks and counts an attempt in one step, so that parallel attempts cannot
  // all pass the check before any of them is counted. nullopt when the attempt
  // may go ahead; else the refusal, and nothing is counted.
  std::optional<std::chrono::seconds> admit(const std::string &address, Clock::time_point now = Clock::now());
  // The attempt let through was right: the address starts afresh.
  void succeeded(const std::string &address);
  void sweep(Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point refusedUntil{};
    Clock::time_point lastFailure{};
  };
  std::optional<std::chrono::seconds> remaining(const Entry &e, Clock::time_point now) const;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

void setAuthCookie(Response &res, const Request &req, const std::string &token);

// Sweeps expired sessions and stale throttle entries once a minute, for the life of the process.
void startSessionSweeper();

void handleLoginPage(const Request &req, Response &res, const Body &body);
void handleLoginApi(const Request &req, Response &res, const Body &body);
void handleLogoutApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
