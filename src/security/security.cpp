/*
 * Serves the two-factor login page and its JSON API. A GET from an account that is not enrolled
 * makes a fresh secret, keeps it in `pending` and returns it with its otpauth URI and QR code. A
 * POST of "enable" takes that secret back out and has the TOTP store enrol it against a code,
 * while "disable" goes to the store directly. So an enable needs an earlier GET in the same
 * process, as `pending` lives in memory alone. Requests share that map, which is read and changed
 * under `pendingMu`.
 */
#include "security/security.h"

#include <qrencode.h>

#include <map>
#include <mutex>

#include "core/base/json.h"
#include "core/base/out.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/actions.h"
#include "core/panel/auth.h"
#include "core/panel/pages.h"
#include "core/panel/totp.h"

namespace vt {

namespace {

// Secrets shown but not yet confirmed with a code, one per account.
std::mutex pendingMu;
std::map<std::string, std::string> pending;

constexpr std::size_t kMaxBody = 4096;

// Letters, digits and "-._~" pass through and each other byte becomes %XX: "a b" gives "a%20b",
// and a two-byte UTF-8 character gives two escapes.
std::string percentEncode(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for the negative values a signed char holds above
  // 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A request to enable or disable the second factor: the account and the code it confirms with.
struct TotpCall {
  const Request &req;
  Response &res;
  const std::string &user;
  const std::string &code;
};

void enableTotp(const TotpCall &c) {
  Response &res = c.res;
  std::string secret;
  {
    // Held just long enough to copy the secret, so that the store's work does not block other
    // accounts.
    std::lock_guard lock(pendingMu);
    auto it = pending.find(c.user);
    if (it != pending.end()) secret = it->second;
  }
  if (secret.empty()) return replyError(res, 409, "No secret to confirm; reload the page");
  auto done = totpStore().enrol(c.user, secret, c.code);
  // The outer result says whether the store worked, the inner one whether the code was right.
  // Either failure leaves the pending secret in place, so the user can try again with the same QR
  // code.
  if (!done) {
    sayf("[Security] {}\n", done.error());
    return replyError(res, 500, "Cannot save the secret");
  }
  if (!*done) return replyError(res, 400, "Invalid code");
  {
    std::lock_guard lock(pendingMu);
    pending.erase(c.user);
  }
  sayf("[Security] Two-factor login enabled for {}\n", escapeControls(c.user));
  replyJson(res, 200, Json{{"status", "success"}, {"enrolled", true}});
}

void disableTotp(const TotpCall &c) {
  Response &res = c.res;
  // A stolen session must not guess its way past the second factor faster than a login could.
  if (!admitGuess(c.req, res)) return;
  auto done = totpStore().disable(c.user, c.code);
  if (!done) {
    sayf("[Security] {}\n", done.error());
    return replyError(res, 500, "Cannot save the secret");
  }
  if (!*done) return replyError(res, 400, "Invalid code");
  // Reached only with a right code: a wrong one or a store error returns above.
  guessSucceeded(c.req);
  sayf("[Security] Two-factor login disabled for {}\n", escapeControls(c.user));
  replyJson(res, 200, Json{{"status", "success"}, {"enrolled", false}});
}

constexpr Action<void (*)(const TotpCall &)> kSecurityActions[] = {
    {.name = "enable", .handler = enableTotp},
    {.name = "disable", .handler = disableTotp},
};

}  // namespace

// The user is encoded so that a "?" or "&" in the name cannot end the label or add a parameter.
// The secret goes in as it is and must already be fit for a URI.
std::string otpauthUri(const std::string &user, const std::string &secret) {
  return fmt::format("otpauth://totp/Vantorel:{}?secret={}&issuer=Vantorel&algorithm=SHA1&digits=6&period=30",
                     percentEncode(user), secret);
}

std::string qrSvg(const std::string &text) {
  // Version 0 lets the library pick the symbol size, and the final 1 keeps upper and lower case
  // apart.
  QRcode *qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  constexpr int kMargin = 4;
  int size = qr->width + 2 * kMargin;
  std::string path;
  // Bit 0 of a module's byte marks it dark. Each dark module adds a unit square, so the one at 0,0
  // becomes "M4 4h1v1h-1z".
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + kMargin, y + kMargin);
  QRcode_free(qr);
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" shape-rendering="crispEdges" role="img" aria-label="QR code">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{1}"/></svg>)",
      size, path);
}

void handleSecurityPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"security", "[Security]", PageErrorStyle::Plain, ""});
}

void handleSecurityApi(const Request &req, Response &res, const Body &body) {
  auto session = requestSession(req);
  if (!session) return replyError(res, 401, "Unauthorized");
  const std::string &user = session->Username;

  if (req.method == "GET") {
    if (totpStore().enrolled(user)) return replyJson(res, 200, Json{{"user", user}, {"enrolled", true}});
    // Every visit shows a new secret; only the one shown last can be confirmed.
    std::string secret = newTotpSecret();
    {
      std::lock_guard lock(pendingMu);
      pending[user] = secret;
    }
    std::string uri = otpauthUri(user, secret);
    return replyJson(res, 200,
                     Json{{"user", user}, {"enrolled", false}, {"secret", secret}, {"uri", uri}, {"qr", qrSvg(uri)}});
  }
  auto doc = openJsonPost(req, res, body, ApiStyle::Json, kMaxBody);
  if (!doc) return;
  auto action = memberString(*doc, "action");
  auto code = memberString(*doc, "code");
  // The outer value is empty for a member of the wrong type, the inner one for a missing or null
  // member. Both levels must be checked before the double dereference below.
  if (!action || !code || !*action || !*code) return replyError(res, 400, "Invalid request");

  if (!dispatchAction(kSecurityActions, **action, TotpCall{req, res, user, **code}))
    replyError(res, 400, "Unknown action");
}

}  // namespace vt
