// The file manager's file-system operations. Errors are the system's texts
// ("open /x: no such file or directory") or the messages the page shows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "filemanager/model.h"

namespace vt {

// The largest file `read` answers; a `save` body can always carry that much.
inline constexpr std::uint64_t kMaxEditBytes = 8 * 1024 * 1024;

// The entries of a folder, sorted; an entry that vanishes while it is being
// looked at is left out.
std::expected<std::vector<FileItem>, std::string> listDir(const std::string &path);

// A regular file's whole content, for the editor (links followed).
std::expected<std::string, std::string> readForEditor(const std::string &path);

// Removes a path and, for a folder, everything below it, never following a
// link (a link is removed itself). A path that is not there is no error.
std::expected<void, std::string> removeAll(const std::string &path);

// Creates a folder and every missing parent (0755 before the umask); an
// existing folder is no error.
std::expected<void, std::string> makeDirs(const std::string &path);

// Creates an empty file (0644 before the umask); an existing one is left
// alone and reported as "File already exists".
std::expected<void, std::string> createFile(const std::string &path);

// The path a write lands on: links at the last element followed.
std::string resolveLinks(const std::string &path);

// A file rewritten without ever being half-written: the new content goes to
// a temporary file beside it, which takes the old file's mode and owner (a new
// file: `newMode` before the umask) and is renamed over it by commit(). Until
// then, and on any failure, the old file stays whole; an uncommitted
// temporary file is removed.
class Replacement {
 public:
  // `target` is the path as given, links already resolved. Errors name it.
  static std::expected<Replacement, std::string> begin(const std::string &target, mode_t newMode);
  Replacement(Replacement &&other) noexcept;
  Replacement &operator=(Replacement &&) = delete;
  ~Replacement();

  std::expected<void, std::string> write(std::string_view data);
  // Copies the whole of an open file (a spooled upload) from its start.
  std::expected<void, std::string> copyFrom(int fd);
  std::expected<void, std::string> commit();

 private:
  Replacement() = default;
  std::string target_;
  int dirFd_ = -1, fd_ = -1;
  std::string tempName_, name_;
  bool committed_ = false;
};

}  // namespace vt
