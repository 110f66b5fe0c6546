/*
 * Keeps login sessions as tokens in a locked table and tells other code when one ends. A session
 * ends by removal, by expiry or because its account no longer qualifies. Each time the entry
 * leaves the table first; then, with the table's lock released, the hooks run, followed by the
 * callbacks bound to that token. The reason travels in a variable of the ending thread. Accounts
 * are rechecked both by incoming requests and by a background thread.
 */
#include "core/http/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/base/random.h"
#include "core/http/session_end.h"
#include "core/system/accounts.h"

namespace vt {

SessionTable sessions;

namespace {
std::vector<SessionEndHook> sessionEndHooks;  // filled before serving starts

// Why the sessions being ended on this thread end (read by the hooks).
thread_local const std::string *endingBecause = nullptr;
// sessionEndedMessage compares against the same words as literals, so both places must change
// together.
const std::string kLogout = "logout", kExpired = "expired";

struct Binding {
  std::string token;
  std::function<void(const std::string &why)> end;
};
std::mutex bindingsMu;
std::unordered_map<std::uint64_t, Binding> bindings;
std::uint64_t nextBinding = 0;

// The tokens createSession made, for the periodic account check (a token
// whose session is gone is dropped at the next check).
std::mutex madeMu;
std::vector<std::string> made;

// Callers release the table's lock first, so a hook can use the table. Callbacks are moved out
// under bindingsMu and run after its release, so one may call unbindFromSession without locking
// that mutex twice. Restoring the outer reason lets a hook end another session without losing its
// own reason.
void sessionsEnded(const std::vector<std::string> &tokens, const std::string &why) {
  const std::string *outer = std::exchange(endingBecause, &why);
  for (const auto &token : tokens) {
    for (const auto &hook : sessionEndHooks) hook(token);
    std::vector<std::function<void(const std::string &)>> ending;
    {
      std::lock_guard lock(bindingsMu);
      std::erase_if(bindings, [&](auto &entry) {
        if (entry.second.token != token) return false;
        ending.push_back(std::move(entry.second.end));
        return true;
      });
    }
    for (const auto &end : ending) end(why);
  }
  endingBecause = outer;
}
}  // namespace

const std::string &sessionEndReason() { return endingBecause ? *endingBecause : kLogout; }

std::string sessionEndedMessage(const std::string &why) {
  if (why == "logout") return "Your session has ended.";
  if (why == "expired") return "Your session has expired.";
  return "Your session has ended: " + why + ".";
}

std::uint64_t bindToSession(const std::string &token, std::function<void(const std::string &why)> end) {
  std::lock_guard lock(bindingsMu);
  std::uint64_t id = ++nextBinding;
  bindings[id] = Binding{token, std::move(end)};
  return id;
}

// An id whose callback sessionsEnded has already taken is simply not found. That callback may
// still be running on another thread when this returns.
void unbindFromSession(std::uint64_t binding) {
  std::lock_guard lock(bindingsMu);
  bindings.erase(binding);
}

// Takes no lock, and sessionsEnded walks the list without one, so hooks must be in place before
// another thread can end a session.
void addSessionEndHook(SessionEndHook hook) { sessionEndHooks.push_back(std::move(hook)); }

std::string SessionTable::create(const std::string &username, SystemClock::time_point now, LoginKind kind,
                                 bool lockedAtLogin) {
  std::string token = generateRandomString(32);
  std::lock_guard lock(mu_);
  table_[token] = SessionInfo{username, now + kSessionLifetime, kind, lockedAtLogin, now};
  return token;
}

// Testing and stamping under one lock gives the check to a single caller when several requests
// arrive together. With an interval of 60 seconds and a last check at second 0, a call at 59 gets
// false and one at 60 gets true.
bool SessionTable::claimAccountCheck(const std::string &token, SystemClock::time_point now,
                                     std::chrono::seconds interval) {
  std::lock_guard lock(mu_);
  auto it = table_.find(token);
  if (it == table_.end()) return false;
  if (now - it->second.AccountChecked < interval) return false;
  it->second.AccountChecked = now;
  return true;
}

std::optional<SessionInfo> SessionTable::get(const std::string &token, SystemClock::time_point now) {
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(token);
    if (it == table_.end()) return std::nullopt;
    // A session is still valid at the exact instant of its expiry. The caller gets a copy, which
    // outlives the entry.
    if (it->second.Expiry >= now) return it->second;
    table_.erase(it);
  }
  sessionsEnded({token}, kExpired);
  return std::nullopt;
}

void SessionTable::remove(const std::string &token) {
  {
    std::lock_guard lock(mu_);
    // Only the caller that really erased the entry goes on, so two logouts at once run the hooks a
    // single time.
    if (table_.erase(token) == 0) return;
  }
  // Inside endIfUnfit the account's problem is the reason, else a logout.
  sessionsEnded({token}, endingBecause ? *endingBecause : kLogout);
}

std::size_t SessionTable::sweep(SystemClock::time_point now) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    std::erase_if(table_, [&](const auto &entry) {
      if (entry.second.Expiry >= now) return false;
      ended.push_back(entry.first);
      return true;
    });
  }
  sessionsEnded(ended, kExpired);
  return ended.size();
}

std::size_t SessionTable::size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::string createSession(const std::string &username, LoginKind kind, bool lockedAtLogin) {
  std::string token = sessions.create(username, SystemClock::now(), kind, lockedAtLogin);
  std::lock_guard lock(madeMu);
  made.push_back(token);
  return token;
}
std::optional<SessionInfo> getSession(const std::string &token) { return sessions.get(token); }
void logoutSession(const std::string &token) { sessions.remove(token); }

std::chrono::seconds sessionAccountCheckInterval{60};

// Returns nullopt for an account that still qualifies. A lookup that fails counts as a problem
// too, so the session ends when the lock state or the group membership cannot be determined. A
// lock already present at login is tolerated.
std::optional<std::string> sessionAccountProblem(const SessionInfo &info) {
  // The one-time password is the console's: whoever read it there started the
  // panel as root, and it would open a new session at once.
  if (info.Kind == LoginKind::OneTimePassword) return std::nullopt;
  auto account = lookupAccount(info.Username);
  if (!account) return "the account no longer exists";
  auto locked = accountLocked(info.Username);
  if (!locked) return locked.error();
  if (*locked && !info.LockedAtLogin) return "the account is locked";
  auto admin = isAdministrator(*account, appConfig.AdminGroups);
  if (!admin) return admin.error();
  if (!*admin) return "the account is no longer an administrator";
  return std::nullopt;
}

namespace {
// Ends the session when its account no longer qualifies; true when it did.
bool endIfUnfit(const std::string &token, const SessionInfo &info) {
  auto problem = sessionAccountProblem(info);
  if (!problem) return false;
  sayf("[Auth] Session of {} ended: {}\n", escapeControls(info.Username), *problem);
  // remove takes its reason from this pointer, so problem has to live until the pointer is put
  // back.
  const std::string *outer = std::exchange(endingBecause, &*problem);
  sessions.remove(token);
  endingBecause = outer;
  return true;
}
}  // namespace

std::optional<SessionInfo> requestSession(const Request &req) {
  auto token = getCookie(req, kSessionCookie);
  if (!token) return std::nullopt;
  auto info = getSession(*token);
  // Requests that do not win the check return the session as it is, which spares them the account
  // lookups.
  if (!info || !sessions.claimAccountCheck(*token, SystemClock::now(), sessionAccountCheckInterval)) return info;
  if (endIfUnfit(*token, *info)) return std::nullopt;
  return info;
}

std::string requestUser(const Request &req) {
  auto session = requestSession(req);
  return session ? session->Username : std::string();
}

std::size_t checkSessionAccounts() {
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(madeMu);
    // Working on a copy keeps madeMu free during the account lookups, so logins need not wait for
    // them.
    tokens = made;
  }
  std::size_t ended = 0;
  std::vector<std::string> gone;
  auto now = SystemClock::now();
  for (const auto &token : tokens) {
    auto info = sessions.get(token, now);
    if (!info) {
      gone.push_back(token);
      continue;
    }
    // Marked as checked, so that its requests do not check it again at once.
    sessions.claimAccountCheck(token, now, std::chrono::seconds(0));
    if (endIfUnfit(token, *info)) {
      ended++;
      gone.push_back(token);
    }
  }
  if (!gone.empty()) {
    std::lock_guard lock(madeMu);
    // Erasing by value from the current list, rather than storing the copy back, keeps tokens that
    // were added during the check.
    std::erase_if(made, [&](const std::string &t) { return std::ranges::find(gone, t) != gone.end(); });
  }
  return ended;
}

void startSessionAccountChecks() {
  std::thread([] {
    for (;;) {
      // The floor of one second keeps a zero interval from turning this into a busy loop.
      std::this_thread::sleep_for(std::max<std::chrono::seconds>(sessionAccountCheckInterval, std::chrono::seconds(1)));
      checkSessionAccounts();
    }
  }).detach();
}

}  // namespace vt
