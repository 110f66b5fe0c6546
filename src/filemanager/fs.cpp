/*
 * Carries out the file manager's work on the file system: listing, reading for the editor,
 * recursive removal, and creating folders and files. Results come back as std::expected, with
 * pathError turning errno into the message, so errno has to be read before another call can change
 * it. Listing and removal share readEntries and work relative to an open folder descriptor, which
 * keeps them in the same folder even if its path is renamed meanwhile. No state outlives a call.
 */
#include "filemanager/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "core/base/fd.h"
#include "core/base/paths.h"
#include "core/system/accounts.h"

namespace vt {
namespace {

// Uses localtime_r because localtime returns a buffer shared by all threads. A four-digit year
// gives 19 characters, well within the 32.
std::string localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Names of numeric ids, looked up once per listing.
class NameCache {
 public:
  const std::string &owner(uid_t uid) {
    // try_emplace inserts an empty string only for an id not seen yet, so fresh marks the one time
    // a lookup is needed. A failed lookup is cached as "unknown" and not repeated. The returned
    // reference stays valid as the map grows, but not beyond the cache's life.
    auto [it, fresh] = owners_.try_emplace(uid);
    if (fresh) it->second = accountNameOf(uid).value_or("unknown");
    return it->second;
  }
  const std::string &group(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) it->second = groupNameOf(gid).value_or("unknown");
    return it->second;
  }

 private:
  std::unordered_map<uid_t, std::string> owners_;
  std::unordered_map<gid_t, std::string> groups_;
};

// One decimal, dropped when it is zero: 8388608 bytes give "8.0" and then "8", while 9000000 bytes
// give "8.6".
std::string mib(std::uint64_t bytes) {
  double value = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

using DirStream = std::unique_ptr<DIR, int (*)(DIR *)>;

// A stream over the entries of an open folder; `dirFd` stays open for the *at calls.
std::expected<DirStream, std::string> readEntries(int dirFd, const std::string &path) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate. The two
  // share one read position, so a second stream over the same dirFd would not start at the
  // beginning.
  Fd copy(::dup(dirFd));
  if (copy.fd < 0) return std::unexpected(pathError("open", path, errno));
  DIR *dir = ::fdopendir(copy.fd);
  if (!dir) return std::unexpected(pathError("open", path, errno));
  // From here closedir owns the duplicate; without the release it would be closed twice.
  copy.release();
  return DirStream(dir, ::closedir);
}

// Everything inside an open folder, depth first, never through a link.
std::expected<void, std::string> removeContents(int dirFd, const std::string &path) {
  auto stream = readEntries(dirFd, path);
  if (!stream) return std::unexpected(stream.error());
  DIR *dir = stream->get();
  // The names are collected before anything is deleted, because removing entries during a readdir
  // pass can change what the pass still returns.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, since the loop body may have set it.
  errno = 0;
  while (dirent *entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno) return std::unexpected(pathError("readdirent", path, errno));
  for (const auto &name : names) {
    std::string child = path + "/" + name;
    // Plain unlinkat removes files and links, but not folders. An entry that is already gone
    // counts as removed.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Linux reports a folder here as EISDIR and POSIX names EPERM, so both lead on to the attempt
    // to open it as a folder; any other error ends the removal.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(pathError("unlinkat", child, errno));
    // O_NOFOLLOW with O_DIRECTORY makes the open fail if the name has become a link, instead of
    // descending into the link's target.
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(pathError("open", child, errno));
    }
    // Each level keeps its descriptor and its stream open until it returns, so depth costs two
    // descriptors per level. The first failure stops everything, and what was deleted before it
    // stays deleted.
    if (auto done = removeContents(sub.fd, child); !done) return done;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(pathError("unlinkat", child, errno));
  }
  return {};
}

}  // namespace

std::expected<std::vector<FileItem>, std::string> listDir(const std::string &path) {
  Fd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return std::unexpected(pathError("open", path, errno));
  auto stream = readEntries(dirFd.fd, path);
  if (!stream) return std::unexpected(stream.error());
  DIR *dir = stream->get();
  NameCache names;
  std::vector<FileItem> items;
  errno = 0;
  while (dirent *entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    struct stat st {};
    // Links are described themselves, so a link to a folder has is_dir false and is sorted among
    // the files.
    if (::fstatat(dirFd.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = 0;
      continue;  // gone since the folder was read
    }
    items.push_back(FileItem{
        .name = std::string(name),
        .size = static_cast<std::int64_t>(st.st_size),
        .mode = modeWord(st.st_mode),
        .mod_time = localTime(st.st_mtim.tv_sec),
        .is_dir = S_ISDIR(st.st_mode),
        .owner = names.owner(st.st_uid),
        .group = names.group(st.st_gid),
    });
    errno = 0;
  }
  // A read error discards the entries gathered so far, so a partial listing is never passed off as
  // complete.
  if (errno) return std::unexpected(pathError("readdirent", path, errno));
  sortListing(items);
  return items;
}

std::expected<std::string, std::string> readForEditor(const std::string &path) {
  // Non-blocking, so that a named pipe without a writer cannot hold the request.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(pathError("stat", path, errno));
  // A folder can be opened read-only without error, so the refusal is made here with the matching
  // error code.
  if (S_ISDIR(st.st_mode)) return std::unexpected(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Cannot open {}: not a regular file (a device, pipe or socket)", path));
  auto tooLarge = [](std::uint64_t size) {
    return fmt::format("File too large to open ({} MiB; the limit is {} MiB). Download it instead.", mib(size),
                       mib(kMaxEditBytes));
  };
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxEditBytes) return std::unexpected(tooLarge(size));
  // Files under /proc report no size: read to the end, up to the limit.
  std::string content;
  // The spare byte lets the final read see the end of the file without growing the buffer: a
  // 100-byte file gets 101 bytes, the first read fills 100 and the next returns 0.
  content.resize(size ? size + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > kMaxEditBytes) return std::unexpected(tooLarge(used));
      // The buffer doubles from 64 KiB to 8 MiB and then gains a single byte. If that byte is
      // filled too, the content is over the limit and the check above ends the read.
      content.resize(std::min<std::size_t>(content.size() * 2, kMaxEditBytes + 1));
    }
    ssize_t n = ::read(fd.fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxEditBytes) return std::unexpected(tooLarge(used));
  content.resize(used);
  return content;
}

std::expected<void, std::string> removeAll(const std::string &given) {
  if (given.empty()) return {};
  // "link/" names the link's target; the entry itself is the link.
  std::string path = given;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  // Tested after the slashes are stripped, so "x/./" is refused like "x/.".
  if (path == "." || path.ends_with("/.")) return std::unexpected(pathError("RemoveAll", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(pathError("unlink", path, errno));
    return {};
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError("open", path, errno));
  }
  if (auto done = removeContents(dir.fd, path); !done) return done;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(pathError("rmdir", path, errno));
  return {};
}

std::expected<void, std::string> makeDirs(const std::string &path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, ENOTDIR));
  }
  // Climbs until a folder exists and creates on the way back. For "/srv/a/b" with only /srv
  // present, the call for "/srv/a" makes that folder first, then b is made here. The climb stops
  // at "/", "." or a path that is its own parent.
  std::string parent = parentFolder(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto done = makeDirs(parent); !done) return done;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved because lstat below may overwrite errno.
    int error = errno;
    // Another process may have created the folder since the first check, which is as good as
    // having made it here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, error));
  }
  return {};
}

std::expected<void, std::string> createFile(const std::string &path) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not opened. A dangling link counts as existing.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    if (errno == EEXIST) return std::unexpected("File already exists");
    return std::unexpected(pathError("open", path, errno));
  }
  return {};
}

}  // namespace vt
