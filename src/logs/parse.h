// The log viewer's request and the paths it may read. Pure: logs.cpp runs tail.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vt {

struct LogRequest {
  std::string Path;    // "path"
  long long Lines = 0; // "lines"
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
