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

#include "core/http.h"

namespace vt {

using SystemClock = std::chrono::system_clock;

struct SessionInfo {
  std::string Username;
  SystemClock::time_point Expiry;
};

inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr std::string_view kSessionCookie = "session_token";

class SessionTable {
 public:
  std::string create(const std::string &username, SystemClock::time_point now = SystemClock::now());
  // A session whose expiry has passed is deleted on the spot and not found.
  std::optional<SessionInfo> get(const std::string &token, SystemClock::time_point now = SystemClock::now());
  void remove(const std::string &token);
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

// n random bytes from the kernel, as lowercase hexadecimal, cut to n characters.
std::string generateRandomString(std::size_t n);
std::string createSession(const std::string &username);
std::optional<SessionInfo> getSession(const std::string &token);
void logoutSession(const std::string &token);
// The live session named by the request's cookie.
std::optional<SessionInfo> requestSession(const Request &req);

bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vt
