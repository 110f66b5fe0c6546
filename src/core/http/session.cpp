#include "core/http/session.h"


#include <cerrno>
#include <cstring>
#include <vector>

#include "core/system/accounts.h"
#include "core/base/config.h"
#include "core/base/out.h"
#include "core/base/random.h"

namespace vt {

SessionTable sessions;

namespace {
std::vector<SessionEndHook> sessionEndHooks;  // filled before serving starts

void sessionsEnded(const std::vector<std::string> &tokens) {
  for (const auto &token : tokens)
    for (const auto &hook : sessionEndHooks) hook(token);
}
}  // namespace

void addSessionEndHook(SessionEndHook hook) { sessionEndHooks.push_back(std::move(hook)); }

std::string SessionTable::create(const std::string &username, SystemClock::time_point now, LoginKind kind,
                                 bool lockedAtLogin) {
  std::string token = generateRandomString(32);
  std::lock_guard lock(mu_);
  table_[token] = SessionInfo{username, now + kSessionLifetime, kind, lockedAtLogin, now};
  return token;
}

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
    if (it->second.Expiry >= now) return it->second;
    table_.erase(it);
  }
  sessionsEnded({token});
  return std::nullopt;
}

void SessionTable::remove(const std::string &token) {
  {
    std::lock_guard lock(mu_);
    if (table_.erase(token) == 0) return;
  }
  sessionsEnded({token});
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
  sessionsEnded(ended);
  return ended.size();
}

std::size_t SessionTable::size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::string createSession(const std::string &username, LoginKind kind, bool lockedAtLogin) {
  return sessions.create(username, SystemClock::now(), kind, lockedAtLogin);
}
std::optional<SessionInfo> getSession(const std::string &token) { return sessions.get(token); }
void logoutSession(const std::string &token) { sessions.remove(token); }

std::chrono::seconds sessionAccountCheckInterval{60};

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

std::optional<SessionInfo> requestSession(const Request &req) {
  auto token = getCookie(req, kSessionCookie);
  if (!token) return std::nullopt;
  auto info = getSession(*token);
  if (!info || !sessions.claimAccountCheck(*token, SystemClock::now(), sessionAccountCheckInterval)) return info;
  if (auto problem = sessionAccountProblem(*info)) {
    sayf("[Auth] Session of {} ended: {}\n", escapeControls(info->Username), *problem);
    logoutSession(*token);
    return std::nullopt;
  }
  return info;
}

}  // namespace vt
