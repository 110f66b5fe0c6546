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
// link (a link is removed itself, also when the path ends in "/"). A path
// that is not there is no error.
std::expected<void, std::string> removeAll(const std::string &path);

// Creates a folder and every missing parent (0755 before the umask); an
// existing folder is no error.
std::expected<void, std::string> makeDirs(const std::string &path);

// Creates an empty file (0644 before the umask); an existing one is left
// alone and reported as "File already exists".
std::expected<void, std::string> createFile(const std::string &path);

}  // namespace vt
