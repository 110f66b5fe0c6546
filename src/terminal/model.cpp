/*
 * Bounds and parses what the terminal code passes in, touching no file, clock or lock of its own.
 * Output is appended to a fixed-size ring that can be read back in order, page text becomes a
 * resize or an unknown message, and a login environment is built from values the caller looked up.
 * The two due functions share the same limits, so a wait computed from one ends when the other
 * starts to give a reason.
 */
#include "terminal/model.h"

#include <algorithm>

#include "core/base/json.h"

namespace vt {

void ReplayBuffer::append(std::string_view bytes) {
  if (capacity_ == 0) return;
  // Only the tail can survive: with capacity 8 and 10 bytes, the last 8 replace everything and the
  // oldest sits at index 0.
  if (bytes.size() >= capacity_) {
    data_.assign(bytes.substr(bytes.size() - capacity_));
    data_.shrink_to_fit();
    start_ = 0;
    wrapped_ = true;
    return;
  }
  if (!wrapped_) {
    std::size_t room = capacity_ - data_.size();
    std::size_t now = std::min(room, bytes.size());
    // Growth doubles but stops at capacity_, so the reserve never asks for more than the ring will
    // use. With capacity 10, 8 held and 5 arriving, 2 are appended here and 3 overwrite indexes 0
    // to 2, leaving start_ at 3.
    if (data_.size() + now > data_.capacity())
      data_.reserve(std::min(capacity_, std::max(data_.size() + now, data_.capacity() * 2)));
    data_.append(bytes.substr(0, now));
    bytes.remove_prefix(now);
    if (bytes.empty()) return;
    wrapped_ = true;
    start_ = 0;
  }
  // Full: overwrite the oldest bytes in place.
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), capacity_ - start_);
    std::copy_n(bytes.data(), n, data_.begin() + static_cast<std::ptrdiff_t>(start_));
    bytes.remove_prefix(n);
    start_ = (start_ + n) % capacity_;
  }
}

std::string ReplayBuffer::contents() const {
  if (!wrapped_) return data_;
  std::string out;
  out.reserve(capacity_);
  out.append(data_, start_, std::string::npos);
  out.append(data_, 0, start_);
  // Overwriting may have cut the first line; without a line feed all the bytes stay.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  return out;
}

std::optional<TerminalControl> parseTerminalControl(std::string_view text) {
  auto parsed = parseJsonObject(text);
  if (!parsed) return std::nullopt;
  const Json &j = *parsed;
  TerminalControl control;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || *type != "resize") return control;
  // A missing or non-numeric member counts as 0, which the clamps below raise to 2 columns or 1
  // row.
  auto number = [&](const char *name) -> long {
    auto it = j.find(name);
    return it != j.end() && it->is_number() ? static_cast<long>(it->get<double>()) : 0;
  };
  control.kind = TerminalControl::Resize;
  control.cols = static_cast<unsigned short>(std::clamp<long>(number("cols"), 2, 1000));
  control.rows = static_cast<unsigned short>(std::clamp<long>(number("rows"), 1, 500));
  return control;
}

// Out-of-range values fall back to the default and are not pulled to the nearest limit: 5000
// columns give 80.
TerminalSize clampTerminalSize(long cols, long rows) {
  TerminalSize size;
  if (cols >= 2 && cols <= 1000) size.cols = static_cast<unsigned short>(cols);
  if (rows >= 1 && rows <= 500) size.rows = static_cast<unsigned short>(rows);
  return size;
}

std::optional<std::string> localeLang(std::string_view text) {
  std::optional<std::string> lang;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (!line.starts_with("LANG=")) continue;
    line.remove_prefix(5);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    // A value a shell would have to interpret is not taken.
    if (line.empty() || line.find_first_of(" \t\"'`$\\;") != std::string_view::npos) continue;
    // A later usable line replaces an earlier one; a later rejected line leaves it alone.
    lang = std::string(line);
  }
  return lang;
}

std::vector<std::string> loginEnvironment(const std::string &user, bool root, const std::string &home,
                                          const std::string &shell, const std::optional<std::string> &lang) {
  return {
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "HOME=" + home,
      "USER=" + user,
      "LOGNAME=" + user,
      "SHELL=" + shell,
      root ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
           : "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games",
      "LANG=" + lang.value_or("C.UTF-8"),
  };
}

SteadyTime terminalDueTime(const TerminalClock &clock) {
  SteadyTime due = clock.lastActivity + kTerminalIdleLimit;
  if (clock.detachedSince) due = std::min(due, *clock.detachedSince + kTerminalDetachedLimit);
  return due;
}

std::optional<std::string> terminalDueReason(const TerminalClock &clock, SteadyTime now) {
  // Checked first, so this reason wins when both limits have passed.
  if (clock.detachedSince && now >= *clock.detachedSince + kTerminalDetachedLimit)
    return "The terminal ended 10 minutes after its last window closed.";
  if (now >= clock.lastActivity + kTerminalIdleLimit)
    return "The terminal ended after 30 minutes without input or output.";
  return std::nullopt;
}

}  // namespace vt
