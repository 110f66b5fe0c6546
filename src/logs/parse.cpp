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

void NewestLines::feed(std::string_view piece) {
  text_ += piece;
  if (text_.size() > 2 * limit_) keepNewest(limit_);
}

// Drops the oldest bytes so that at most `bytes` remain, starting at the
// beginning of a line (a single line longer than that is cut inside).
void NewestLines::keepNewest(std::size_t bytes) {
  if (text_.size() <= bytes) return;
  std::size_t from = text_.size() - bytes;
  if (std::size_t lineEnd = text_.find('\n', from - 1); lineEnd != std::string::npos && lineEnd + 1 < text_.size())
    from = lineEnd + 1;
  text_.erase(0, from);
  cut_ = true;
}

std::string NewestLines::finish() {
  if (cut_ || text_.size() > limit_) {
    keepNewest(limit_ - kCutNote.size());
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    // A line too long for the room left is cut again to make room for the note.
    if (text_.size() + kCutNote.size() > limit_) text_.erase(0, text_.size() + kCutNote.size() - limit_);
    text_ += kCutNote;
  }
  return std::move(text_);
}

}  // namespace vt
