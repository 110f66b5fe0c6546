// The browser terminal's pure parts: the replay buffer, the control messages
// of the page, the shell's login environment and when a terminal is due to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The newest output of a terminal, at most `capacity` bytes: what a page that
// attaches again is shown first. Memory grows with what was written, up to
// the capacity, and then the oldest bytes are overwritten.
class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t capacity) : capacity_(capacity) {}
  void append(std::string_view bytes);
  // The kept bytes, oldest first. Once older output was dropped, the text
  // starts after the first line feed (never inside a line or an escape sequence
  // cut in half).
  std::string contents() const;
  std::size_t size() const { return wrapped_ ? capacity_ : data_.size(); }
  std::size_t memory() const { return data_.capacity(); }

 private:
  std::size_t capacity_;
  std::string data_;
  std::size_t start_ = 0;  // once wrapped: where the oldest byte is
  bool wrapped_ = false;
};

inline constexpr std::size_t kReplayBytes = 256 * 1024;

// A text message from the page: {"type":"resize","cols":C,"rows":R}.
struct TerminalControl {
  enum Kind { Resize, Unknown } kind = Unknown;
  unsigned short cols = 0, rows = 0;
};
// nullopt for text that is no JSON object; sizes are kept within 2..1000 columns, 1..500 rows.
std::optional<TerminalControl> parseTerminalControl(std::string_view text);

// A terminal size from the handshake's query ("cols", "rows"), 80x24 where missing or wrong.
struct TerminalSize {
  unsigned short cols = 80, rows = 24;
};
TerminalSize clampTerminalSize(long cols, long rows);

// LANG from the text of /etc/default/locale ("LANG=en_US.UTF-8", quoted or
// not); nullopt when it sets none.
std::optional<std::string> localeLang(std::string_view defaultLocale);

// The environment of a login shell for an account: TERM, HOME, USER, LOGNAME,
// SHELL, PATH (root's has the sbin folders) and LANG (C.UTF-8 when the
// machine names none).
std::vector<std::string> loginEnvironment(const std::string &user, bool root, const std::string &home,
                                          const std::string &shell, const std::optional<std::string> &lang);

// Why a terminal ends now, or nullopt: no input or output for `idleLimit`, or
// no window attached for `detachedLimit`.
using SteadyTime = std::chrono::steady_clock::time_point;
struct TerminalClock {
  SteadyTime lastActivity;
  std::optional<SteadyTime> detachedSince;  // nullopt while a window is attached
};
inline constexpr std::chrono::minutes kTerminalIdleLimit{30};
inline constexpr std::chrono::minutes kTerminalDetachedLimit{10};
std::optional<std::string> terminalDueReason(const TerminalClock &clock, SteadyTime now);
// When it will be due, if nothing happens before.
SteadyTime terminalDueTime(const TerminalClock &clock);

}  // namespace vt
