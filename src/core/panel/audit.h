// The audit log: one JSON line per state-changing request and per login
// attempt, appended to /var/log/vantorel/audit.log (0640 root:adm). A line
// names who did what to what and how it ended; never a password, key, file
// content or query text.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http/http.h"

namespace vt {

inline constexpr std::string_view kAuditLogPath = "/var/log/vantorel/audit.log";

// What a request says about itself that a line records: the user, the body's
// `action` and the thing acted on (a domain, a service or other name, a
// path or file name, a database, an id, a process or a port).
struct AuditRecord {
  std::string time;  // RFC 3339, UTC
  std::string user;
  std::string address;
  std::string method;
  std::string path;
  std::string action;
  Json targets = Json::object();  // written as "target" when not empty
  int status = 0;
  std::string detail;  // written when not empty
};

// Takes `action` and the target members from a JSON request body (first
// value only, keys in any letter case; members of an unexpected type and
// every other member are left out). `user` is also taken when asked for
// (the login form's "username").
void takeBodyFields(AuditRecord &record, std::string_view body, bool takeUser);

// The most of any one field a line holds: a request cannot make the log grow
// by more than a few kilobytes, whatever it sends.
inline constexpr std::size_t kMaxAuditField = 256;

// The record as one JSON line, ending in a line feed; each text field cut to
// its first kMaxAuditField bytes (whole UTF-8 characters).
std::string auditLine(const AuditRecord &record);

// The current time as RFC 3339 UTC with milliseconds ("2026-01-02T03:04:05.678Z").
std::string auditTime();

// Appends whole lines to one file: each line is a single write() on a
// descriptor opened with O_APPEND, so lines of concurrent requests never
// mix, and the file is opened per line, so a rotated log is followed at
// once. A missing folder is made (0750); a new file is made 0640 and given
// to root and the adm group (root's group when there is no adm). A failure
// is printed once on standard output (again only after a line got through).
class AuditLog {
 public:
  explicit AuditLog(std::string path) : path_(std::move(path)) {}
  bool append(std::string_view line);

 private:
  std::string path_;
  std::atomic<bool> failing_{false};
};

AuditLog &auditLog();

// Refused login attempts (429) per client: the first refusal of a window is
// written as it comes, the rest of the window only counted, and one line
// "N further attempts refused from ADDRESS in 60 s" written once the window
// is over (at the next refusal after it, or by the minute's sweep).
class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  // True when this refusal is to be written; `summaries` receives the lines
  // of windows that are over (the client's own, ended by this one).
  bool refused(const std::string &client, Clock::time_point now, std::vector<AuditRecord> &summaries);
  // The lines of every window that is over; their clients start afresh.
  std::vector<AuditRecord> due(Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    long long further = 0;
  };
  static AuditRecord summary(const std::string &client, long long further);
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The tally the login route uses; its due lines are written by flushRefusedAttempts.
RefusalTally &refusedLogins();
void flushRefusedAttempts();

enum class Audit {
  Changes,       // requests other than GET and HEAD
  EveryRequest,  // every request with a live session (logout: a plain link ends the session)
  LoginAttempt,  // every request, the user taken from the login form
};

// The `action` values of a route that change nothing (a list, a status, a
// read): polls that would otherwise fill the log.
using ReadOnlyActions = std::vector<std::string>;

// The body names one of `readOnly` as its action, read both the forgiving way
// (takeBodyFields) and the strict way of the handlers (parseJsonObject, the
// last matching member): a body the two read differently ({"action":"list",
// "action":null} is a request without an action to a handler) or that is no
// JSON object is never taken for a read.
bool namesReadOnlyAction(std::string_view body, const ReadOnlyActions &readOnly);

// Writes the line of a request after `next` has answered it. The user is the
// session's (looked up before `next` runs, so a logout still names it). The
// body's fields are seen only when `next` read it whole; a streamed body
// (an upload) leaves the `path` query parameter as the target. The action is
// the one the handlers read (the last matching member) when the body is a JSON
// object. A request of one of `readOnly` writes no line.
Handler audited(Audit what, Handler next, ReadOnlyActions readOnly = {});

}  // namespace vt
