#include "logs/parse.h"

#include <vector>

#include "core/json.h"
#include "core/paths.h"

namespace vt {

std::expected<LogRequest, std::string> parseLogRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  auto path = memberString(*doc, "path");
  if (!path) return std::unexpected(path.error());
  auto lines = memberInt(*doc, "lines");
  if (!lines) return std::unexpected(lines.error());
  return LogRequest{path->value_or(""), lines->value_or(0)};
}

long long linesToRead(long long requested) { return requested == 0 ? kDefaultLogLines : requested; }

std::string cleanLogPath(std::string_view path, std::string_view cwd) {
  return cleanFilePath(path.starts_with('/') ? std::string(path) : std::string(cwd) + "/" + std::string(path));
}

bool isAllowedLogPath(std::string_view cleaned) {
  return cleaned.starts_with("/var/log/") || cleaned.starts_with("/home/");
}

}  // namespace vt
