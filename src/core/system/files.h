// Rewriting a file the panel does not own. An ordinary file gets a new file
// beside it, which is renamed over the old one, so that a reader (or a crash)
// never sees half a file; the new file takes the old one's mode, owner and
// extended attributes (ACLs among them). A file that cannot be renamed over
// is rewritten in place instead (truncated and written, then synced), so that
// it stays the same file: a mount point of its own (a bind-mounted php.ini,
// /etc/hosts in a container), a file on procfs or sysfs, a file with a second
// hard link. Either way the new content is first written whole to a
// temporary file, so that a failure part-way leaves the old file untouched.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

struct ReplaceOptions {
  mode_t modeIfNew = 0644;          // an existing file keeps its mode and owner
  std::optional<mode_t> forceMode;  // this mode whatever the old file had (keys: 0600)
  // A new file's mode passes through the process umask, as a file made with
  // open(2) would (the file manager); otherwise it is exactly modeIfNew.
  bool newModeThroughUmask = false;
  // Where the temporary file is made (same file system as the file); empty:
  // the file's own folder. A folder that others list (sites-available) names
  // its parent here.
  std::string tempDir;
  // Runs on the finished temporary file before it takes the old file's place;
  // an error leaves the old file untouched and is returned as it is.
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

// The path a write lands on: symbolic links at the last element followed,
// also to a target that does not exist yet.
std::string resolveLinks(const std::string &path);

// One replacement written piece by piece (an upload as it arrives): begin,
// write or copyFrom, then commit. Until commit, and on any failure, the old
// file stays whole; a temporary file left uncommitted is removed. Errors read
// "open PATH: No such file or directory" and the like, PATH as given.
class FileReplacement {
 public:
  static std::expected<FileReplacement, std::string> begin(const std::string &path, ReplaceOptions options = {});
  FileReplacement(FileReplacement &&other) noexcept;
  FileReplacement &operator=(FileReplacement &&) = delete;
  ~FileReplacement();

  std::expected<void, std::string> write(std::string_view data);
  // Copies the whole of an open file (a spooled upload) from its start.
  std::expected<void, std::string> copyFrom(int fd);
  std::expected<void, std::string> commit();

  // Whether commit rewrites the existing file in place.
  bool inPlace() const { return inPlace_; }

 private:
  FileReplacement() = default;
  std::expected<void, std::string> rewriteInPlace();

  std::string shown_;   // the path as given
  std::string target_;  // links followed
  ReplaceOptions options_;
  bool exists_ = false, inPlace_ = false, finished_ = false;
  std::string temp_;
  int fd_ = -1;
};

// The whole replacement at once. A final symbolic link is followed: its
// target is what gets replaced.
std::expected<void, std::string> replaceFile(const std::string &path, std::string_view content,
                                             const ReplaceOptions &options = {});

}  // namespace vt
