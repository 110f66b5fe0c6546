// The log viewer's request and the paths it may read. Pure: logs.cpp runs tail.
#pragma once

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

}  // namespace vt
