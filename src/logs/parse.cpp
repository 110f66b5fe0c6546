/*
 * Turns a log request into checked values, lists the logs the page can offer, and trims long
 * output to its newest lines. A request is decoded first; its path then goes through cleanLogPath
 * before isAllowedLogPath, which compares plain prefixes and so relies on ".." being resolved
 * already. The source list combines fixed entries with one per installed PHP-FPM, placed by its
 * own configuration. NewestLines takes output through repeated feed calls and one closing finish,
 * which hands over the text.
 */
#include "logs/parse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace vt {

// Each member has two layers: a failed read returns its error at once, while an absent key falls
// back to an empty string or 0. A missing "lines" therefore reaches linesToRead as 0 and becomes
// 100.
std::expected<LogRequest, std::string> parseLogRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  auto path = memberString(*doc, "path");
  if (!path) return std::unexpected(path.error());
  auto lines = memberInt(*doc, "lines");
  if (!lines) return std::unexpected(lines.error());
  auto source = memberString(*doc, "source");
  if (!source) return std::unexpected(source.error());
  auto unit = memberString(*doc, "unit");
  if (!unit) return std::unexpected(unit.error());
  return LogRequest{path->value_or(""), lines->value_or(0), source->value_or(""), unit->value_or("")};
}

long long linesToRead(long long requested) { return requested == 0 ? kDefaultLogLines : requested; }

std::string cleanLogPath(std::string_view path, std::string_view cwd) {
  return cleanFilePath(path.starts_with('/') ? std::string(path) : std::string(cwd) + "/" + std::string(path));
}

// The slash at the end of each prefix matters: it refuses "/var/logs/x", and also "/var/log"
// itself.
bool isAllowedLogPath(std::string_view cleaned) {
  return cleaned.starts_with("/var/log/") || cleaned.starts_with("/home/");
}

bool isJournalUnit(std::string_view unit) {
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  if (unit.empty() || unit.size() > 255 || !std::isalnum(static_cast<unsigned char>(unit.front()))) return false;
  return std::ranges::all_of(unit, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '.' || c == '@' || c == '-';
  });
}

namespace {

// The value of `key = value` in the [global] section of an ini-style text
// (php-fpm.conf), quotes taken off; empty when not set.
std::string globalSetting(std::string_view conf, std::string_view key) {
  std::string found;
  bool global = true;  // settings before any section header count as global
  forEachLine(conf, [&](std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      global = line == "[global]";
      return;
    }
    if (!global) return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trimBlanks(line.substr(0, eq)) != key) return;
    std::string_view value = trimBlanks(line.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // No early exit here, so when a key is repeated the last value wins.
    found = std::string(value);
  });
  return found;
}

}  // namespace

LogSource fpmLogSource(const FpmInstall &fpm) {
  std::string label = "PHP-FPM " + fpm.Version + " Log";
  std::string errorLog = globalSetting(fpm.Conf, "error_log");
  if (errorLog == "syslog") return {label, "", true, "php" + fpm.Version + "-fpm.service"};
  if (errorLog.starts_with('/')) return {label, cleanFilePath(errorLog)};
  return {label, "/var/log/php" + fpm.Version + "-fpm.log"};
}

std::vector<LogSource> logSources(std::vector<FpmInstall> installs) {
  std::vector<LogSource> sources{
      {"System (syslog)", "/var/log/syslog"},
      {"Nginx Error", "/var/log/nginx/error.log"},
      {"Nginx Access", "/var/log/nginx/access.log"},
      {"MySQL Error", "/var/log/mysql/error.log"},
  };
  // Newest version first: "8.10" after "8.9" compares by number, not by letter.
  auto numbers = [](const std::string &version) {
    // Splits "8.10" into {8, 10}. Where strtol finds no number it yields 0 and leaves end at the
    // start, so stepping one character on keeps the loop from hanging.
    std::vector<long> parts;
    const char *at = version.c_str();
    while (*at) {
      char *end = nullptr;
      parts.push_back(std::strtol(at, &end, 10));
      at = end == at ? at + 1 : end;
      if (*at == '.') at++;
    }
    return parts;
  };
  std::ranges::sort(installs,
                    [&](const FpmInstall &a, const FpmInstall &b) { return numbers(a.Version) > numbers(b.Version); });
  for (const auto &fpm : installs) sources.push_back(fpmLogSource(fpm));
  if (installs.empty()) sources.push_back({"PHP-FPM Log", "/var/log/php-fpm.log"});
  sources.push_back({"Auth Log", "/var/log/auth.log"});
  sources.push_back({"Systemd Journal", "", true, ""});
  return sources;
}

void NewestLines::feed(std::string_view piece) {
  text_ += piece;
  // Trimming waits for twice the limit, so that small pieces don't each cause the whole text to be
  // shifted.
  if (text_.size() > 2 * limit_) keepNewest(limit_);
}

// Drops the oldest bytes so that at most `bytes` remain, starting at the
// beginning of a line (a single line longer than that is cut inside).
void NewestLines::keepNewest(std::size_t bytes) {
  if (text_.size() <= bytes) return;
  std::size_t from = text_.size() - bytes;
  // The search starts one byte before the cut, so a line beginning exactly there survives. With
  // "ab\ncd\n" and 3 bytes, from is 3, the line feed at 2 is found and "cd\n" stays. A line feed
  // that ends the text is ignored, since cutting after it would leave nothing.
  if (std::size_t lineEnd = text_.find('\n', from - 1); lineEnd != std::string::npos && lineEnd + 1 < text_.size())
    from = lineEnd + 1;
  text_.erase(0, from);
  cut_ = true;
}

std::string NewestLines::finish() {
  if (cut_ || text_.size() > limit_) {
    // The subtraction is unsigned, so the limit must be at least the note's length.
    keepNewest(limit_ - kCutNote.size());
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    // A line too long for the room left is cut again to make room for the note.
    if (text_.size() + kCutNote.size() > limit_) text_.erase(0, text_.size() + kCutNote.size() - limit_);
    text_ += kCutNote;
  }
  return std::move(text_);
}

}  // namespace vt
