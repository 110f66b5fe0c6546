// Who may use the panel: login with the one-time password, the panel
// password or the account's own system password; sessions kept in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http/http.h"
#include "core/http/session.h"
#include "core/system/accounts.h"

namespace vt {

// crypt(3) of the password with the stored hash as the setting equals the hash.
bool hashMatches(const std::string &password, const std::string &storedHash);
// The system password check; prints its reasons on standard output.
bool verifyPassword(const std::string &user, const std::string &password);

// The part of a client address that login attempts are counted by: an IPv4
// address whole, an IPv6 address by its /64 (one client usually holds a whole
// /64, and may pick any address in it); an IPv4-mapped IPv6 address as IPv4.
// Text that is no address is taken as it is.
std::string throttleKey(std::string_view address);

// Failed logins for the start-up account, from any address. After
// kMaxFailures the one-time password is refused until the process ends.
class OneTimePasswordGuard {
 public:
  static constexpr int kMaxFailures = 50;
  bool usable() const { return failures_.load() < kMaxFailures; }
  // Counts one failure; true for the one that used the password up.
  bool failed() { return failures_.fetch_add(1) + 1 == kMaxFailures; }

 private:
  std::atomic<int> failures_{0};
};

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
  // `now` defaults to the clock read under the lock: read before it, a waiter's
  // time could be earlier than a refusal that another thread just set.
  std::optional<std::chrono::seconds> refusal(const std::string &address,
                                              std::optional<Clock::time_point> now = std::nullopt);
  // Checks and counts an attempt in one step, so that parallel attempts cannot
  // all pass the check before any of them is counted. nullopt when the attempt
  // may go ahead; else the refusal, and nothing is counted.
  std::optional<std::chrono::seconds> admit(const std::string &address,
                                            std::optional<Clock::time_point> now = std::nullopt);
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

// Failures per account, from whatever address, so that guesses spread over
// many clients still meet a limit. Wrong second-factor codes: after
// kMaxCodeFailures within kWindow the account's second step is refused for
// kCodeRefusal, a right code included. Wrong passwords: after kSlowAfter
// within kWindow the account takes at most one password attempt per
// kSlowInterval; it is slowed, never locked, so its owner still gets in.
class AccountGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxCodeFailures = 10;
  // As many as the one-time password takes before it is switched off: the
  // owner's own mistakes never slow anyone down.
  static constexpr int kSlowAfter = 50;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::minutes kCodeRefusal{15};
  static constexpr std::chrono::seconds kSlowInterval{1};

  // While the account's second step is refused: how long it still is (whole seconds, at least 1).
  std::optional<std::chrono::seconds> codeRefusal(const std::string &account, Clock::time_point now);
  // Counts a wrong code; true for the one that starts the refusal.
  bool codeFailed(const std::string &account, Clock::time_point now);
  // A password attempt for the account: nullopt when it may go ahead (it is
  // then the account's latest), else how long to wait.
  std::optional<std::chrono::seconds> passwordAttempt(const std::string &account, Clock::time_point now);
  void passwordFailed(const std::string &account, Clock::time_point now);
  // The password was right: its failures are forgotten (a code refusal stays).
  void passwordSucceeded(const std::string &account);
  void sweep(Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> codeFailures, passwordFailures;
    Clock::time_point codeRefusedUntil{}, lastPasswordAttempt{};
  };
  static void forgetOld(std::deque<Clock::time_point> &failures, Clock::time_point now);
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A wrong secret given elsewhere (a TOTP code to turn the second factor off)
// is a guess like a wrong login: admit it through the login throttle first
// (a refusal is answered 429 TOO_MANY_ATTEMPTS with Retry-After and gives
// false), and report a right one so that the client starts afresh.
bool admitGuess(const Request &req, Response &res);
void guessSucceeded(const Request &req);

// The longest user name a login takes; a longer one is refused unread.
inline constexpr std::size_t kMaxUserName = 256;

void setAuthCookie(Response &res, const Request &req, const std::string &token);

// Sweeps expired sessions and stale throttle entries once a minute, for the life of the process.
void startSessionSweeper();

void handleLoginPage(const Request &req, Response &res, const Body &body);
void handleLoginApi(const Request &req, Response &res, const Body &body);
void handleLogoutApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
