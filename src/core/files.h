// Rewriting a file the panel does not own: the new content goes to a
// temporary file beside it, which is renamed over the old one, so that a
// reader (or a crash) never sees half a file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

struct ReplaceOptions {
  mode_t modeIfNew = 0644;         // an existing file keeps its mode and owner
  std::optional<mode_t> forceMode;  // this mode whatever the old file had (keys: 0600)
  // Where the temporary file is made (same file system as the file); empty:
  // the file's own folder. A folder that others list (sites-available) names
  // its parent here.
  std::string tempDir;
  // Runs on the finished temporary file before it is renamed into place; an
  // error leaves the old file untouched and is returned as it is.
  std::function<std::expected<void, std::string>(const std::string &tempPath)> check;
  // The old content is kept in the file's history (core/history.h) before the
  // new one takes its place; when it cannot be kept, nothing is replaced.
  bool keepVersion = false;
};

// Options for a file that always gets `mode`, whatever an old one had (keys: 0600).
inline ReplaceOptions exactMode(mode_t mode) {
  ReplaceOptions options;
  options.forceMode = mode;
  return options;
}

// The error reads "open PATH: No such file or directory" and the like. A
// final symbolic link is followed: its target is what gets replaced.
std::expected<void, std::string> replaceFile(const std::string &path, std::string_view content,
                                             const ReplaceOptions &options = {});

}  // namespace vt
