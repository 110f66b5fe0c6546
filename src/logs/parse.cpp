#include "logs/parse.h"

#include <vector>

#include "core/json.h"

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
  std::string whole = path.starts_with('/') ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  std::vector<std::string_view> kept;
  std::string_view rest = whole;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

bool isAllowedLogPath(std::string_view cleaned) {
  return cleaned.starts_with("/var/log/") || cleaned.starts_with("/home/");
}

}  // namespace vt
