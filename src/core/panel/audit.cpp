/*
 * Wraps request handlers so that what they did is appended to the audit log, one JSON line per
 * request. The wrapper notes the session's user, runs the handler, then builds a record from the
 * request, its body and the reply status. Requests that only read are left out, and repeated login
 * refusals are folded into counts by a tally shared by all requests. Counts still pending when a
 * client goes quiet are written by flushRefusedAttempts.
 */
#include "core/panel/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/base/json.h"
#include "core/base/lenient_json.h"
#include "core/base/out.h"
#include "core/http/session.h"
#include "core/panel/auth.h"
#include "core/system/accounts.h"

namespace vt {

namespace {

// Members that name what a request acted on, in the order a line lists them.
constexpr std::string_view kTextTargets[] = {"domain", "name", "path", "filename", "database", "port"};
constexpr std::string_view kNumberTargets[] = {"pid"};
// Marks a number the body did not give, so that a pid or id of 0 is still recorded.
constexpr long long kAbsent = LLONG_MIN;

// At most kMaxAuditField bytes of a text, cut where a UTF-8 character starts.
std::string clip(std::string_view text) {
  if (text.size() <= kMaxAuditField) return std::string(text);
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // moves back, so a two-byte character C3 A9 split by the limit goes out whole. The index is in
  // range because the text is longer than the limit.
  std::size_t end = kMaxAuditField;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Falls back to group 0, root's, when the system has no adm group.
gid_t admGroup() {
  auto gid = lookupGroup("adm");
  return gid ? *gid : 0;
}

}  // namespace

// Fills the record from the body's known members; absent or empty ones add no target. With
// takeUser the body's username becomes the record's user, as a login attempt has no session to
// name one.
void takeBodyFields(AuditRecord &record, std::string_view body, bool takeUser) {
  std::string user, action, idText;
  long long idNumber = kAbsent;
  std::string texts[std::size(kTextTargets)];
  long long numbers[std::size(kNumberTargets)];
  for (auto &n : numbers) n = kAbsent;
  decodeLeniently(body, {{"action", &action},
                         {"username", &user},
                         {"id", &idText},
                         {kTextTargets[0], &texts[0]},
                         {kTextTargets[1], &texts[1]},
                         {kTextTargets[2], &texts[2]},
                         {kTextTargets[3], &texts[3]},
                         {kTextTargets[4], &texts[4]},
                         {kTextTargets[5], &texts[5]},
                         {kNumberTargets[0], &numbers[0]}});
  // "id" is text for some features (a cron job, a script) and a number for others (a firewall rule).
  if (idText.empty()) decodeLeniently(body, {{"id", &idNumber}});
  if (takeUser) record.user = user;
  record.action = action;
  for (std::size_t i = 0; i < std::size(kTextTargets); ++i)
    if (!texts[i].empty()) record.targets[std::string(kTextTargets[i])] = texts[i];
  if (!idText.empty()) record.targets["id"] = idText;
  else if (idNumber != kAbsent) record.targets["id"] = idNumber;
  for (std::size_t i = 0; i < std::size(kNumberTargets); ++i)
    if (numbers[i] != kAbsent) record.targets[std::string(kNumberTargets[i])] = numbers[i];
}

// Members appear in the order they are set here. Texts other than the time are clipped, which
// bounds what a request can add per member; numbers pass unchanged. The line feed that ends the
// line comes from toJsonText.
std::string auditLine(const AuditRecord &r) {
  Json line{{"time", r.time},
            {"user", clip(r.user)},
            {"address", clip(r.address)},
            {"method", clip(r.method)},
            {"path", clip(r.path)}};
  if (!r.action.empty()) line["action"] = clip(r.action);
  if (!r.targets.empty()) {
    Json targets = Json::object();
    for (const auto &[key, value] : r.targets.items())
      targets[key] = value.is_string() ? Json(clip(value.get_ref<const std::string &>())) : value;
    line["target"] = std::move(targets);
  }
  line["status"] = r.status;
  if (!r.detail.empty()) line["detail"] = clip(r.detail);
  return toJsonText(line);
}

std::string auditTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Whole milliseconds, cut and not rounded: 7,900,000 ns gives 7, padded to ".007Z".
  return fmt::format("{}.{:03}Z", std::string_view(text, n), now.tv_nsec / 1000000);
}

// Opens the file afresh for each line, so a log that was moved away or deleted is made again by
// the next append. O_APPEND with a single write puts the line at the current end even when several
// requests write at once.
bool AuditLog::append(std::string_view line) {
  auto fail = [&](std::string_view what) {
    int err = errno;
    // Only the first failure of a run is printed; a successful write rearms the message.
    if (!failing_.exchange(true)) sayf("[Audit] Cannot write {}: {}: {}\n", path_, what, std::strerror(err));
    return false;
  };
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::string folder = path_.substr(0, path_.rfind('/'));
    if (!folder.empty() && ::mkdir(folder.c_str(), 0750) == 0) {
      if (::chown(folder.c_str(), 0, admGroup()) != 0) { /* root's group will do */
      }
    }
    // Made here: 0640 from its first byte, then handed to root:adm.
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // The mode given to open is narrowed by the umask, so fchmod sets it again.
    if (fd >= 0) {
      if (::fchown(fd, 0, admGroup()) != 0 || ::fchmod(fd, 0640) != 0) { /* the mode is what matters */
      }
    } else if (errno == EEXIST) {
      // Someone else created the file between the two opens; O_EXCL reported that, and theirs is
      // used.
      fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
  }
  if (fd < 0) return fail("open");
  ssize_t written = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  // close may overwrite errno, which fail reads for its message.
  errno = err;
  if (written < 0) return fail("write");
  if (static_cast<std::size_t>(written) != line.size()) {
    // A short write sets no errno, so one is supplied for the message.
    errno = ENOSPC;
    return fail("short write");
  }
  failing_.store(false);
  return true;
}

AuditLog &auditLog() {
  static AuditLog log{std::string(kAuditLogPath)};
  return log;
}

namespace {

// The action as the handlers read it (parseJsonObject, the last matching
// member), when the body is a JSON object whose action is text.
std::optional<std::string> handlerAction(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::nullopt;
  auto action = memberString(*doc, "action");
  if (!action || !*action) return std::nullopt;
  return std::move(**action);
}

}  // namespace

// The body is read twice, leniently and as the handlers read it, and both readings must name a
// listed action. If they disagree and one is not listed, or the strict reading finds no action,
// the request is recorded.
bool namesReadOnlyAction(std::string_view body, const ReadOnlyActions &readOnly) {
  auto listed = [&](std::string_view action) { return std::ranges::find(readOnly, action) != readOnly.end(); };
  AuditRecord forgiving;
  takeBodyFields(forgiving, body, false);
  if (!listed(forgiving.action)) return false;
  auto action = handlerAction(body);
  return action && listed(*action);
}

AuditRecord RefusalTally::summary(const std::string &client, long long further) {
  AuditRecord record;
  record.time = auditTime();
  record.address = client;
  record.method = "POST";
  record.path = "/api/login";
  record.action = "login_refused";
  record.status = 429;
  record.detail = fmt::format("{} further attempts refused from {} in {} s", further, client, kWindow.count());
  return record;
}

// True means this refusal gets a line of its own; false means it was only counted. Six refusals
// within one window give true once and further = 5. The next one after the window adds a summary
// of those 5, opens a new window and returns true.
bool RefusalTally::refused(const std::string &client, Clock::time_point now, std::vector<AuditRecord> &summaries) {
  std::lock_guard lock(mu_);
  auto [it, added] = windows_.try_emplace(client, Window{now, 0});
  if (added) return true;
  Window &w = it->second;
  // The window runs from its first refusal and is not extended by later ones, so a client that
  // never pauses still yields a summary.
  if (now - w.start < kWindow) {
    w.further++;
    return false;
  }
  if (w.further > 0) summaries.push_back(summary(client, w.further));
  w = Window{now, 0};
  return true;
}

// Drops every window that has run out and returns summaries for those with counted refusals. This
// also keeps the map from holding clients that never come back.
std::vector<AuditRecord> RefusalTally::due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<AuditRecord> out;
  std::erase_if(windows_, [&](const auto &entry) {
    if (now - entry.second.start < kWindow) return false;
    if (entry.second.further > 0) out.push_back(summary(entry.first, entry.second.further));
    return true;
  });
  return out;
}

RefusalTally &refusedLogins() {
  static RefusalTally tally;
  return tally;
}

// Needs calling from time to time: otherwise the last count of a client that stopped trying stays
// unwritten.
void flushRefusedAttempts() {
  for (const auto &record : refusedLogins().due(RefusalTally::Clock::now())) auditLog().append(auditLine(record));
}

Handler audited(Audit what, Handler next, ReadOnlyActions readOnly) {
  return [what, next = std::move(next), readOnly = std::move(readOnly)](const Request &req, Response &res,
                                                                        const Body &body) {
    if (what == Audit::Changes && (req.method == "GET" || req.method == "HEAD")) return next(req, res, body);
    AuditRecord record;
    if (what != Audit::LoginAttempt) {
      // Looked up before the handler runs, since a logout may end the session it would be read
      // from.
      auto session = requestSession(req);
      // A logout without a session changes nothing, and anyone could send it without end.
      if (!session && what == Audit::EveryRequest) return next(req, res, body);
      if (session) record.user = session->Username;
    }
    // The handler goes first because the record needs its reply status.
    next(req, res, body);
    if (const std::string *text = body.readText(); text && !readOnly.empty() && namesReadOnlyAction(*text, readOnly))
      return;
    if (what == Audit::LoginAttempt && res.status == 429) {
      // A client that keeps knocking while refused: its first refusal, then a count per window.
      std::vector<AuditRecord> summaries;
      // Counted under the throttle's key, while the refusal's own line below carries the request's
      // address.
      bool write = refusedLogins().refused(throttleKey(req.remoteAddr), RefusalTally::Clock::now(), summaries);
      for (const auto &summary : summaries) auditLog().append(auditLine(summary));
      if (!write) return;
    }
    record.time = auditTime();
    record.address = req.remoteAddr;
    record.method = req.method;
    record.path = req.path;
    record.status = res.status;
    if (const std::string *text = body.readText()) {
      takeBodyFields(record, *text, what == Audit::LoginAttempt);
      // The handlers' reading of the action replaces the lenient one, so the log names what they
      // were asked to do.
      if (auto action = handlerAction(*text)) record.action = std::move(*action);
    } else if (auto path = req.queryParam("path")) {
      record.targets["path"] = *path;
    }
    auditLog().append(auditLine(record));
  };
}

}  // namespace vt
