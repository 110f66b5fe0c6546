/*
 * Decides who may open a panel session and slows down guessing. A login passes the per-client
 * throttle, the body checks and the per-account password limit; then its password is tried as the
 * one-time, the panel or the system password, and an enrolled account also needs its code unless
 * the one-time password was used. Only then is the client's count cleared and a session cookie
 * set. The throttle and the account guard are shared with a background thread that drops stale
 * entries, so their public methods lock a mutex.
 */
#include "core/panel/auth.h"

#include <crypt.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/http/client_key.h"
#include "core/panel/audit.h"
#include "core/panel/pages.h"
#include "core/panel/totp.h"
#include "core/system/accounts.h"

namespace vt {

namespace {
LoginThrottle loginThrottle;
AccountGuard accountGuard;
OneTimePasswordGuard oneTimePasswordGuard;
constexpr std::size_t kMaxLoginBody = 64 * 1024;  // a name and a password
}  // namespace

std::string throttleKey(std::string_view address) { return clientKey(address); }

// The stored hash doubles as the setting for crypt_r: its prefix names the method and salt, so the
// result can be compared with it whole. A failure gives null or a string starting with '*', and
// neither may count as a match. The work area is wiped because it can hold traces of the password.
bool hashMatches(const std::string &password, const std::string &storedHash) {
  crypt_data data{};
  const char *computed = crypt_r(password.c_str(), storedHash.c_str(), &data);
  bool ok = computed != nullptr && computed[0] != '*' && constantTimeEquals(computed, storedHash);
  explicit_bzero(&data, sizeof data);
  return ok;
}

bool verifyPassword(const std::string &user, const std::string &password) {
  auto account = lookupAccount(user);
  if (!account) {
    sayf("[Auth] User {} not found on system\n", escapeControls(user));
    return false;
  }
  auto shadow = readWholeFile("/etc/shadow");
  if (!shadow) {
    sayf("[Auth] Error reading shadow: {}\n", shadow.error());
    return false;
  }
  auto hash = findShadowHash(*shadow, user);
  explicit_bzero(shadow->data(), shadow->size());
  if (!hash) {
    sayf("[Auth] User {} not found in shadow file\n", escapeControls(user));
    return false;
  }
  if (isLockedHash(*hash)) {
    sayf("[Auth] User {} ({}) has no valid password set or is locked\n", escapeControls(user), account->uid);
    return false;
  }
  // A password counts up to its first line break.
  std::string firstLine = password.substr(0, password.find('\n'));
  bool ok = hashMatches(firstLine, *hash);
  explicit_bzero(firstLine.data(), firstLine.size());
  if (!ok) sayf("[Auth] Password verification failed for user: {}\n", escapeControls(user));
  return ok;
}

// Rounded up so that a client that waits the given seconds does not come back too early: 1.2 s
// left gives 2. Callers hold mu_.
std::optional<std::chrono::seconds> LoginThrottle::remaining(const Entry &e, Clock::time_point now) const {
  if (now >= e.refusedUntil) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(e.refusedUntil - now);
  return std::max(left, std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> LoginThrottle::refusal(const std::string &address,
                                                           std::optional<Clock::time_point> now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it == entries_.end() ? std::nullopt : remaining(it->second, now.value_or(Clock::now()));
}

// Checks and counts under one lock, so parallel requests cannot all pass on the same count. The
// attempt is booked as a failure before its outcome is known, and succeeded() clears it. A refused
// attempt is not counted and does not lengthen the wait.
std::optional<std::chrono::seconds> LoginThrottle::admit(const std::string &address,
                                                         std::optional<Clock::time_point> at) {
  std::lock_guard lock(mu_);
  const auto now = at.value_or(Clock::now());
  Entry &e = entries_[address];
  if (auto left = remaining(e, now)) return left;
  e.failures++;
  e.lastFailure = now;
  // Attempt number kFreeAttempts still passes but starts a wait of 1 s; the following ones start
  // 2, 4 and 8 s, up to kMaxRefusal. The exponent stops at 16, which keeps the shift in range
  // however high the count goes.
  if (e.failures >= kFreeAttempts) {
    int doublings = std::min(e.failures - kFreeAttempts, 16);
    auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), kMaxRefusal);
    e.refusedUntil = now + wait;
  }
  return std::nullopt;
}

void LoginThrottle::succeeded(const std::string &address) {
  std::lock_guard lock(mu_);
  entries_.erase(address);
}

void LoginThrottle::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // An address that has been quiet for an hour starts afresh.
  std::erase_if(entries_, [&](const auto &entry) {
    // A refusal still running keeps its entry, however long ago the last failure was.
    return entry.second.refusedUntil <= now && now - entry.second.lastFailure > std::chrono::hours(1);
  });
}

// New failures go to the back, so the loop drops old ones from the front and stops at the first
// still inside the window; one exactly kWindow old goes. Callers hold mu_.
void AccountGuard::forgetOld(std::deque<Clock::time_point> &failures, Clock::time_point now) {
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

std::optional<std::chrono::seconds> AccountGuard::codeRefusal(const std::string &account, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account);
  if (it == entries_.end() || now >= it->second.codeRefusedUntil) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::seconds>(it->second.codeRefusedUntil - now), std::chrono::seconds(1));
}

// True just for the failure that reaches the limit and starts the refusal, so the caller can
// report it once. The list is emptied then: after the refusal the account has its full number of
// tries again.
bool AccountGuard::codeFailed(const std::string &account, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry &e = entries_[account];
  forgetOld(e.codeFailures, now);
  e.codeFailures.push_back(now);
  if (static_cast<int>(e.codeFailures.size()) < kMaxCodeFailures) return false;
  e.codeFailures.clear();
  e.codeRefusedUntil = now + kCodeRefusal;
  return true;
}

// Looks the account up without adding it, so a mere attempt makes no entry. Once kSlowAfter
// failures lie within the window, an attempt let through sets the time for the next under the same
// lock, so two at once cannot both pass. A refused one leaves that time alone and cannot push the
// wait out.
std::optional<std::chrono::seconds> AccountGuard::passwordAttempt(const std::string &account, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  Entry &e = it->second;
  forgetOld(e.passwordFailures, now);
  if (static_cast<int>(e.passwordFailures.size()) >= kSlowAfter && now - e.lastPasswordAttempt < kSlowInterval)
    return std::max(std::chrono::ceil<std::chrono::seconds>(e.lastPasswordAttempt + kSlowInterval - now),
                    std::chrono::seconds(1));
  e.lastPasswordAttempt = now;
  return std::nullopt;
}

// Sets the attempt time again, since checking the password took time: the interval then runs from
// the end of the failed check.
void AccountGuard::passwordFailed(const std::string &account, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry &e = entries_[account];
  forgetOld(e.passwordFailures, now);
  e.passwordFailures.push_back(now);
  e.lastPasswordAttempt = now;
  // Only the last kSlowAfter matter.
  while (static_cast<int>(e.passwordFailures.size()) > kSlowAfter) e.passwordFailures.pop_front();
}

// Clears the password failures only. Code failures and a running code refusal stay, or someone who
// holds the password could reset them with each login.
void AccountGuard::passwordSucceeded(const std::string &account) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(account); it != entries_.end()) it->second.passwordFailures.clear();
}

// Trims each entry first, then drops it when nothing in it can still affect an answer.
// lastPasswordAttempt needs no test: without failures, passwordAttempt does not act on it.
void AccountGuard::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry &e = it->second;
    forgetOld(e.codeFailures, now);
    forgetOld(e.passwordFailures, now);
    bool done = e.codeFailures.empty() && e.passwordFailures.empty() && now >= e.codeRefusedUntil;
    it = done ? entries_.erase(it) : std::next(it);
  }
}

void setAuthCookie(Response &res, const Request &req, const std::string &token) {
  std::time_t expires = SystemClock::to_time_t(SystemClock::now() + kSessionLifetime);
  std::tm gmt{};
  gmtime_r(&expires, &gmt);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  // Secure is added only for a request that came over HTTPS, directly or through a proxy that says
  // so, because browsers generally do not send such a cookie back over plain HTTP.
  bool https = req.tls || req.scheme == "https" || req.header("X-Forwarded-Proto") == "https";
  res.addHeader("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly{}; SameSite=Lax", kSessionCookie, token,
                                          date, https ? "; Secure" : ""));
}

// To be called once: each call adds a thread that runs as long as the process. The flush writes
// the counts of clients that stopped trying, for whom no later refusal would do it.
void startSessionSweeper() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      sessions.sweep();
      loginThrottle.sweep();
      accountGuard.sweep(AccountGuard::Clock::now());
      flushRefusedAttempts();
    }
  }).detach();
}

void handleLoginPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"login", "[Auth]", PageErrorStyle::Plain, ""});
}

// On false the 429 is already written and the caller must return without another reply. On true
// the attempt counts as failed until guessSucceeded is called.
bool admitGuess(const Request &req, Response &res) {
  auto left = loginThrottle.admit(throttleKey(req.remoteAddr));
  if (!left) return true;
  res.setHeader("Retry-After", std::to_string(left->count()));
  replyJson(res, 429, Json{{"status", "error"}, {"message", "TOO_MANY_ATTEMPTS"}});
  return false;
}

void guessSucceeded(const Request &req) { loginThrottle.succeeded(throttleKey(req.remoteAddr)); }

namespace {

// Whether the system password or web_password may open a session for `user`:
// root and the members of the administrators' groups only, since the panel acts as root.
bool mayLogIn(const std::string &user) {
  auto account = lookupAccount(user);
  if (!account) {
    sayf("[Auth] User {} not found on system\n", escapeControls(user));
    return false;
  }
  // The test can also fail to give an answer; that is refused like a no.
  auto admin = isAdministrator(*account, appConfig.AdminGroups);
  if (!admin) {
    sayf("[Auth] Cannot tell whether {} is an administrator: {}\n", escapeControls(user), admin.error());
    return false;
  }
  if (!*admin) sayf("[Auth] User {} is not an administrator\n", escapeControls(user));
  return *admin;
}

// Written at once, beside the attempt's own line: the account's owner learns
// that someone holds the password and is guessing the code.
void codeRefusalStarted(const Request &req, const std::string &user) {
  sayf("[Auth] Second factor of {} refused for {} minutes after {} wrong codes\n", escapeControls(user),
       AccountGuard::kCodeRefusal.count(), AccountGuard::kMaxCodeFailures);
  AuditRecord record;
  record.time = auditTime();
  record.user = user;
  record.address = req.remoteAddr;
  record.method = req.method;
  record.path = req.path;
  record.action = "totp_refused";
  // The guess that set this off is itself answered 401; this record stands for the refusal that
  // begins now.
  record.status = 429;
  record.detail = fmt::format("second factor refused for {} minutes after {} wrong codes",
                              AccountGuard::kCodeRefusal.count(), AccountGuard::kMaxCodeFailures);
  auditLog().append(auditLine(record));
}

}  // namespace

void handleLoginApi(const Request &req, Response &res, const Body &body) {
  auto reply = [&](int status, std::string_view outcome, std::string_view message) {
    replyJson(res, status, Json{{"status", outcome}, {"message", message}});
  };
  // Every attempt counts as a failure from the start, malformed ones included,
  // until it succeeds; a refused client is turned away before its body is read.
  if (!admitGuess(req, res)) return;
  auto text = body.read(kMaxLoginBody);
  if (!text) return reply(text.error().status, "error", "INVALID_REQUEST");
  auto doc = parseJsonObject(*text);
  if (!doc) return reply(400, "error", "INVALID_REQUEST");
  // Two levels of empty: an empty outer result is answered with 400, while an empty inner one
  // becomes an empty string further down.
  auto username = memberString(*doc, "username");
  auto password = memberString(*doc, "password");
  auto totp = memberString(*doc, "totp");
  if (!username || !password || !totp) return reply(400, "error", "INVALID_REQUEST");
  std::string user = username->value_or("");
  // No account has such a name, and it would not be written anywhere whole.
  if (user.size() > kMaxUserName || user.find('\0') != std::string::npos) return reply(400, "error", "INVALID_REQUEST");
  std::string pass = password->value_or("");
  auto tooMany = [&](std::chrono::seconds wait) {
    explicit_bzero(pass.data(), pass.size());
    res.setHeader("Retry-After", std::to_string(wait.count()));
    reply(429, "error", "TOO_MANY_ATTEMPTS");
  };
  // An account that many clients guessed at takes one password a second.
  if (auto wait = accountGuard.passwordAttempt(user, AccountGuard::Clock::now())) return tooMany(*wait);

  std::optional<LoginKind> kind;
  bool lockedAtLogin = false;
  // The first branch whose password matches decides. A password equal to web_password is not tried
  // as the system password afterwards, even when mayLogIn refuses the user.
  if (!oneTimePassword.empty() && oneTimePasswordGuard.usable() && constantTimeEquals(pass, oneTimePassword) &&
      user == appConfig.RealUser) {
    kind = LoginKind::OneTimePassword;
  } else if (!appConfig.WebPassword.empty() && constantTimeEquals(pass, appConfig.WebPassword)) {
    if (mayLogIn(user)) {
      // root is often locked and still opened this way: only a later lock ends
      // the session. Any other locked account stays shut, as with its own password.
      auto locked = accountLocked(user);
      // The uid decides about a locked account: root, uid 0, gets in with lockedAtLogin true,
      // while uid 1000 is refused. If the lock state cannot be read, no session opens.
      auto account = lookupAccount(user);
      if (!locked) {
        sayf("[Auth] Error reading shadow: {}\n", locked.error());
      } else if (*locked && !(account && account->uid == 0)) {
        sayf("[Auth] User {} ({}) has no valid password set or is locked\n", escapeControls(user),
             account ? std::to_string(account->uid) : "?");
      } else {
        kind = LoginKind::PanelPassword;
        lockedAtLogin = *locked;
      }
    }
  } else if (verifyPassword(user, pass) && mayLogIn(user)) {
    // verifyPassword turns a locked account away itself, so lockedAtLogin stays false on this
    // path.
    kind = LoginKind::SystemPassword;
  }
  explicit_bzero(pass.data(), pass.size());

  if (!kind) {
    accountGuard.passwordFailed(user, AccountGuard::Clock::now());
    // Guesses at the one-time password all name one account, from wherever they
    // come. An attempt whose password was right (a code still missing) is no guess.
    if (!oneTimePassword.empty() && user == appConfig.RealUser && oneTimePasswordGuard.failed())
      sayf("One-time password disabled after {} failed attempts; restart to get a new one\n",
           OneTimePasswordGuard::kMaxFailures);
    // An unknown user, a wrong password, a locked account and a non-administrator get the same
    // answer; only the printed lines tell them apart.
    return reply(401, "error", "INVALID_CREDENTIALS");
  }
  // An account with a second factor needs its code too; the console's
  // one-time password stays enough on its own. Until it succeeds, the
  // attempt stays counted by the throttle.
  accountGuard.passwordSucceeded(user);
  if (*kind != LoginKind::OneTimePassword && totpStore().enrolled(user)) {
    // Codes guessed from many clients: the account's second step waits, a right code too.
    if (auto wait = accountGuard.codeRefusal(user, AccountGuard::Clock::now())) return tooMany(*wait);
    std::string code = totp->value_or("");
    // Tells the client to ask for the code. It adds nothing to the account's code failures, since
    // no code was guessed.
    if (code.empty()) return reply(401, "error", "TOTP_REQUIRED");
    if (!totpStore().verify(user, code)) {
      sayf("[Auth] Wrong or reused TOTP code for user: {}\n", escapeControls(user));
      if (accountGuard.codeFailed(user, AccountGuard::Clock::now())) codeRefusalStarted(req, user);
      return reply(401, "error", "INVALID_TOTP");
    }
  }
  // Must come after both factors: clearing the client's count earlier would let someone who holds
  // the password guess codes without the throttle's growing waits.
  guessSucceeded(req);
  setAuthCookie(res, req, createSession(user, *kind, lockedAtLogin));
  reply(200, "success",
        *kind == LoginKind::OneTimePassword ? "AUTHENTICATED_VIA_OTP"
        : *kind == LoginKind::PanelPassword ? "AUTHENTICATED_VIA_CONFIG"
                                            : "AUTHENTICATED_VIA_SYSTEM");
}

void handleLogoutApi(const Request &req, Response &res, const Body &) {
  // A link or an image on another site must not end the session, whatever the method.
  if (sentCrossSite(req)) return refuseCrossOrigin(res);
  if (auto token = getCookie(req, kSessionCookie)) logoutSession(*token);
  // Sent even when the request carried no session cookie. Name and path match those in
  // setAuthCookie, or the browser would keep the old cookie.
  res.addHeader("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", kSessionCookie));
  redirect(res, 302, "/login");
}

}  // namespace vt
