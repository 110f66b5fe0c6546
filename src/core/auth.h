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

// Consecutive failed logins per client address; from the fifth on, the
// address is refused for 1 s, then 2 s, 4 s ... up to 5 minutes.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kMaxRefusal{300};

  bool refused(const std::string &address, Clock::time_point now = Clock::now());
  void failed(const std::string &address, Clock::time_point now = Clock::now());
  void succeeded(const std::string &address);
  void sweep(Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point refusedUntil{};
    Clock::time_point lastFailure{};
  };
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
