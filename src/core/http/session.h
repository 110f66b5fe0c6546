// Login sessions: random tokens in an in-memory table, named by the
// session_token cookie.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/random.h"
#include "core/http/http.h"

namespace vt {

using SystemClock = std::chrono::system_clock;

// Which password opened a session.
enum class LoginKind { OneTimePassword, PanelPassword, SystemPassword };

struct SessionInfo {
  std::string Username;
  SystemClock::time_point Expiry;
  LoginKind Kind = LoginKind::SystemPassword;
  // The account was already locked when the session began (root often is,
  // and web_password still opens it); only a lock set later ends the session.
  bool LockedAtLogin = false;
  // When the account was last found fit to hold the session (login counts).
  SystemClock::time_point AccountChecked{};
};

inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr std::string_view kSessionCookie = "session_token";

class SessionTable {
 public:
  std::string create(const std::string &username, SystemClock::time_point now = SystemClock::now(),
                     LoginKind kind = LoginKind::SystemPassword, bool lockedAtLogin = false);
  // A session whose expiry has passed is deleted on the spot and not found.
  std::optional<SessionInfo> get(const std::string &token, SystemClock::time_point now = SystemClock::now());
  void remove(const std::string &token);
  // True, and the session marked as checked at `now`, when its account was
  // last checked `interval` or longer ago: one request checks, the others go on.
  bool claimAccountCheck(const std::string &token, SystemClock::time_point now, std::chrono::seconds interval);
  std::size_t sweep(SystemClock::time_point now = SystemClock::now());  // drops every expired session
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, SessionInfo> table_;
};

extern SessionTable sessions;

// Called with the token of every session that ends (logout, or expiry found
// by a lookup or the sweep), after the table's lock is released. Hooks are
// added before serving starts; they let a feature drop what it keeps per session.
using SessionEndHook = std::function<void(const std::string &token)>;
void addSessionEndHook(SessionEndHook hook);

std::string createSession(const std::string &username, LoginKind kind, bool lockedAtLogin = false);
std::optional<SessionInfo> getSession(const std::string &token);
void logoutSession(const std::string &token);
// How often a session's account is checked again (60 s; VT_ACCOUNT_CHECK_SECONDS
// at start-up replaces it, so that tests need not wait).
extern std::chrono::seconds sessionAccountCheckInterval;
// Why the session's account may no longer hold it (gone, locked since login,
// no longer an administrator); nullopt when it may. A session of the
// one-time password is never ended this way.
std::optional<std::string> sessionAccountProblem(const SessionInfo &info);
// The live session named by the request's cookie. Once per check interval the
// session's account is checked, and a session that fails is ended.
std::optional<SessionInfo> requestSession(const Request &req);
// The user of the request's live session, or empty when there is none.
std::string requestUser(const Request &req);

}  // namespace vt
