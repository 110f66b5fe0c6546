// The log viewer's request and the paths it may read. Pure: logs.cpp runs tail.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct LogRequest {
  std::string Path;     // "path"
  long long Lines = 0;  // "lines"
  std::string Source;   // "source": "file" (also when empty) or "journal"
  std::string Unit;     // "unit": the journal of one systemd unit; empty: the whole journal
};

inline constexpr long long kDefaultLogLines = 100;

// A request body: one JSON object, keys in any letter case, unknown keys
// ignored; the error is the decoder's reason.
std::expected<LogRequest, std::string> parseLogRequest(std::string_view body);

// The number of lines to ask tail for: 0 (or none given) means 100; any
// other value is passed on as it is.
long long linesToRead(long long requested);

// The path made absolute against `cwd` and resolved lexically: "." and empty
// segments dropped, ".." taking away the segment before it (never above the
// root), no trailing slash. Links are not followed.
std::string cleanLogPath(std::string_view path, std::string_view cwd);

// Whether a cleaned path lies below /var/log/ or /home/.
bool isAllowedLogPath(std::string_view cleaned);

// A systemd unit name as journalctl -u may get it: letters, digits and
// ":_.@-", starting with a letter or digit (never an option), at most 255.
bool isJournalUnit(std::string_view unit);

// One entry of the page's source list: a file, or the journal (of one unit,
// or the whole of it when Unit is empty).
struct LogSource {
  std::string Label;
  std::string Path = {};
  bool Journal = false;
  std::string Unit = {};
};

// An installed PHP-FPM: its version ("8.4") and the text of its php-fpm.conf.
struct FpmInstall {
  std::string Version;
  std::string Conf;
};

// Where a PHP-FPM writes its own log: the error_log of php-fpm.conf's
// [global] section when it is an absolute path; "syslog" sends it to the
// journal of its unit (php8.4-fpm.service); otherwise Debian's
// /var/log/php<version>-fpm.log.
LogSource fpmLogSource(const FpmInstall &fpm);

// The sources the page offers, in order: syslog, nginx's error and access
// logs, MySQL's error log, each installed PHP-FPM's log (newest version
// first; "/var/log/php-fpm.log" when none is installed), the auth log, then
// the systemd journal.
std::vector<LogSource> logSources(std::vector<FpmInstall> installs);

// The most a reply carries (the file manager reads no more either): a huge
// line count on a big log would otherwise be held whole.
inline constexpr std::size_t kLogReplyLimit = 8 * 1024 * 1024;

// Keeps the newest whole lines of a stream fed piece by piece, at most
// `limit` bytes of them in the end, holding at most twice that meanwhile.
// When older lines had to go, the text ends with a line saying so (counted
// in the limit).
class NewestLines {
 public:
  explicit NewestLines(std::size_t limit = kLogReplyLimit) : limit_(limit) {}
  void feed(std::string_view piece);
  std::string finish();

  static constexpr std::string_view kCutNote = "[Older lines not shown: a reply holds at most the newest 8 MiB]\n";

 private:
  void keepNewest(std::size_t bytes);
  std::size_t limit_;
  std::string text_;
  bool cut_ = false;
};

}  // namespace vt
