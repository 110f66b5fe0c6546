// The file manager's pure pieces: the mode word carried by the API, the order
// of a listing, lexical path joining, the Content-Disposition of a download
// and the system error texts of file-system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/paths.h"

namespace vt {

// One entry of a listing.
struct FileItem {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // mode word, below
  std::string mod_time;    // "2026-12-15 21:30:00", local time
  bool is_dir = false;
  std::string owner, group;
};

// The mode word: permission bits in 0-8, the special and type flags in high
// bits (sticky 20, character device 21 with 26, set-group-ID 22, set-user-ID
// 23, socket 24, named pipe 25, device 26, symbolic link 27, directory 31).
namespace modebits {
inline constexpr std::uint32_t kSticky = 1u << 20, kCharDevice = 1u << 21, kSetGid = 1u << 22, kSetUid = 1u << 23,
                               kSocket = 1u << 24, kNamedPipe = 1u << 25, kDevice = 1u << 26, kSymlink = 1u << 27,
                               kDir = 1u << 31;
}

// The mode word of a file-system mode (st_mode).
std::uint32_t modeWord(mode_t mode);
// The chmod bits of a mode word: permissions plus set-user-ID, set-group-ID
// and sticky from their high bits; everything else is ignored.
mode_t chmodBits(std::uint32_t word);

// Directories first; within each group by name lowered with full Unicode
// case mapping, compared byte-wise.
void sortListing(std::vector<FileItem> &items);
// A name lowered with full Unicode case mapping (invalid UTF-8 as U+FFFD).
std::string lowerName(std::string_view name);

// `dir` and `name` joined and cleaned (an empty element is skipped).
std::string joinPath(std::string_view dir, std::string_view name);

// "attachment; filename=NAME" for a name of token characters; otherwise a
// quoted ASCII fallback and the exact name as filename*=UTF-8''...
std::string contentDisposition(std::string_view name);

// The system's text of a failed call on a path: "open /x: no such file or directory".
std::string pathError(std::string_view op, std::string_view path, int error);
// A core error ("write /x: No space left on device") in the same words:
// the system's text after the last ": " starts in lower case.
std::string systemText(std::string_view error);

}  // namespace vt
