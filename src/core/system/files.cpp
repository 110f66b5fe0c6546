#include "core/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <linux/magic.h>

#include "core/base/config.h"
#include "core/base/fd.h"
#include "core/base/paths.h"
#include "core/base/random.h"
#include "core/system/history.h"
#include "core/system/state.h"

namespace vt {
namespace {

std::string errorText(std::string_view what, const std::string &path, int error) {
  return fmt::format("{} {}: {}", what, path, std::error_code(error, std::generic_category()).message());
}

// Whether a file is the root of a mount of its own (a bind-mounted file).
// statx says so directly; a kernel that does not tell is asked through the
// device numbers, which tell a mount of another file system only.
bool isMountRoot(const std::string &path, const struct stat &st) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat parent {};
  return ::stat(parentFolder(path).c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
}

// procfs and sysfs files are kernel settings: they can only be written where they are.
bool onKernelFileSystem(const std::string &path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// Every extended attribute of `from` (ACLs included) set on `fd`.
std::expected<void, std::string> copyAttributes(const std::string &from, int fd, const std::string &shown) {
  std::vector<char> names;
  for (;;) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      return std::unexpected(errorText("listxattr", shown, errno));
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return {};
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno != ERANGE) return std::unexpected(errorText("listxattr", shown, errno));
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char *name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t size;
    for (;;) {
      size = ::getxattr(from.c_str(), name, nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      size = ::getxattr(from.c_str(), name, value.data(), value.size());
      if (size >= 0 || errno != ERANGE) break;
    }
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return std::unexpected(errorText(fmt::format("getxattr {}", name), shown, errno));
    }
    if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
      return std::unexpected(errorText(fmt::format("setxattr {}", name), shown, errno));
  }
  return {};
}

// Where an in-place rewrite can stage its copy when the file's own folder
// cannot hold one (/proc/sys): a private folder under the state folder.
std::string privateStagingFolder() { return stateDir() + "/tmp"; }

}  // namespace

std::string resolveLinks(const std::string &path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n <= 0) return current;
    link.resize(static_cast<std::size_t>(n));
    current = link.starts_with('/') ? link : parentFolder(current) + "/" + link;
  }
  return current;
}

std::expected<FileReplacement, std::string> FileReplacement::begin(const std::string &path, ReplaceOptions options) {
  FileReplacement r;
  r.shown_ = path;
  r.target_ = resolveLinks(path);
  r.options_ = std::move(options);
  const std::string &target = r.target_;
  std::string name(lastElement(target));
  if (name.empty() || name == "." || name == "..") return std::unexpected(errorText("open", path, EISDIR));

  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return std::unexpected(errorText("open", path, EISDIR));
    if (!S_ISREG(old.st_mode))
      return std::unexpected(
          fmt::format("open {}: not a regular file (a device, pipe or socket is never replaced)", path));
    r.exists_ = true;
    r.inPlace_ = old.st_nlink > 1 || isMountRoot(target, old) || onKernelFileSystem(target);
  } else {
    if (errno != ENOENT) return std::unexpected(errorText("open", path, errno));
    struct stat dir {};
    if (::stat(parentFolder(target).c_str(), &dir) != 0) return std::unexpected(errorText("open", path, errno));
    if (!S_ISDIR(dir.st_mode)) return std::unexpected(errorText("open", path, ENOTDIR));
  }

  // The temporary file: for a rename, on the file's own file system (in
  // tempDir when that is one); for an in-place rewrite, wherever one can be made.
  std::string folder = parentFolder(target);
  std::vector<std::string> candidates;
  if (!r.options_.tempDir.empty()) {
    struct stat given {
    }, beside{};
    bool sameFs = ::stat(r.options_.tempDir.c_str(), &given) == 0 && ::stat(folder.c_str(), &beside) == 0 &&
                  given.st_dev == beside.st_dev;
    if (sameFs || r.inPlace_) candidates.push_back(r.options_.tempDir);
  }
  candidates.push_back(folder);
  if (r.inPlace_) candidates.push_back(privateStagingFolder());
  bool exactNewMode = !r.exists_ && !r.options_.newModeThroughUmask;
  mode_t createMode = r.exists_ || exactNewMode ? 0600 : r.options_.modeIfNew;
  std::string firstError;
  for (const auto &dir : candidates) {
    if (dir == privateStagingFolder()) (void)makeDirs(dir, 0700);
    // A name of up to 255 bytes still leaves room for the temporary one's.
    std::string temp = dir + "/." + name.substr(0, 200) + ".vantorel-" + generateRandomString(12);
    // Nobody else may read it before it has its final mode and owner.
    r.fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (r.fd_ >= 0) {
      r.temp_ = std::move(temp);
      break;
    }
    if (firstError.empty()) firstError = errorText("open", path, errno);
  }
  if (r.fd_ < 0) return std::unexpected(firstError);

  if (r.inPlace_) return r;  // a private copy; the file itself keeps what it has
  if (r.exists_) {
    // The owner first: a change of owner clears set-user-ID, set-group-ID and
    // file capabilities; the attributes before the mode, which then agrees
    // with the ACL's mask.
    if (::fchown(r.fd_, old.st_uid, old.st_gid) != 0) return std::unexpected(errorText("chown", path, errno));
    if (auto copied = copyAttributes(target, r.fd_, path); !copied) return std::unexpected(copied.error());
  }
  std::optional<mode_t> mode = r.options_.forceMode;
  if (!mode && r.exists_) mode = old.st_mode & 07777;
  if (!mode && exactNewMode) mode = r.options_.modeIfNew;
  if (mode && ::fchmod(r.fd_, *mode) != 0) return std::unexpected(errorText("chmod", path, errno));
  return r;
}

FileReplacement::FileReplacement(FileReplacement &&other) noexcept
    : shown_(std::move(other.shown_)), target_(std::move(other.target_)), options_(std::move(other.options_)),
      exists_(other.exists_), inPlace_(other.inPlace_), finished_(std::exchange(other.finished_, true)),
      temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::string> FileReplacement::write(std::string_view data) {
  if (!writeAll(fd_, data)) return std::unexpected(errorText("write", shown_, errno));
  return {};
}

std::expected<void, std::string> FileReplacement::copyFrom(int from) {
  loff_t in = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, &in, fd_, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return std::unexpected(errorText("write", shown_, errno));
    break;  // not across these two file systems: copy through a buffer
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errorText("read", shown_, errno));
    }
    if (n == 0) return {};
    in += n;
    if (auto done = write({buffer.data(), static_cast<std::size_t>(n)}); !done) return done;
  }
}

std::expected<void, std::string> FileReplacement::commit() {
  if (finished_ || fd_ < 0) return std::unexpected(errorText("write", shown_, EBADF));
  if (::fsync(fd_) != 0) return std::unexpected(errorText("sync", shown_, errno));
  if (options_.check) {
    if (auto checked = options_.check(temp_); !checked) return std::unexpected(checked.error());
  }
  if (options_.keepVersion && exists_) {
    auto old = readWholeFile(target_);
    if (!old) return std::unexpected(errorText("read", shown_, EIO));
    if (auto kept = keepVersion(target_, *old); !kept)
      return std::unexpected("keep the previous version of " + shown_ + ": " + kept.error());
  }
  if (!inPlace_) {
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errorText("close", shown_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      finished_ = true;
      return {};
    }
    int error = errno;
    if (error == EXDEV && parentFolder(temp_) != parentFolder(target_)) {
      // tempDir is another mount of the same file system: again, beside the file.
      Fd copy(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
      if (copy.fd < 0) return std::unexpected(errorText("open", shown_, errno));
      ReplaceOptions beside = options_;
      beside.tempDir.clear();
      beside.check = nullptr;
      beside.keepVersion = false;
      auto again = FileReplacement::begin(target_, std::move(beside));
      if (!again) return std::unexpected(again.error());
      again->shown_ = shown_;
      if (auto done = again->copyFrom(copy.fd); !done) return done;
      return again->commit();
    }
    // A mount point that was not recognised as one: rewrite it where it is.
    if (error != EBUSY || !exists_) return std::unexpected(errorText("rename", shown_, error));
    fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(errorText("open", shown_, errno));
  }
  auto done = rewriteInPlace();
  ::unlink(temp_.c_str());
  finished_ = true;
  return done;
}

// The target keeps its inode (links, mount, attributes); its content becomes
// the temporary file's. Space is reserved before the first byte is
// overwritten, so that a full disk leaves the old content whole.
std::expected<void, std::string> FileReplacement::rewriteInPlace() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errorText("stat", shown_, errno));
  auto size = static_cast<off_t>(st.st_size);
  bool kernel = onKernelFileSystem(target_);
  Fd out(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | (kernel ? O_TRUNC : 0)));
  if (out.fd < 0) return std::unexpected(errorText("open", shown_, errno));
  if (!kernel && size > 0 && ::fallocate(out.fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
    return std::unexpected(errorText("write", shown_, errno));
  // Written in large pieces: a kernel setting takes its value in one write.
  std::string buffer(static_cast<std::size_t>(std::clamp<off_t>(size, 1, 1 << 20)), '\0');
  off_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errorText("read", shown_, n < 0 ? errno : EIO));
    if (!writeAll(out.fd, {buffer.data(), static_cast<std::size_t>(n)}))
      return std::unexpected(errorText("write", shown_, errno));
    at += n;
  }
  if (!kernel) {
    if (::ftruncate(out.fd, size) != 0) return std::unexpected(errorText("truncate", shown_, errno));
    if (::fsync(out.fd) != 0) return std::unexpected(errorText("sync", shown_, errno));
  }
  if (options_.forceMode && ::fchmod(out.fd, *options_.forceMode) != 0)
    return std::unexpected(errorText("chmod", shown_, errno));
  if (::close(out.release()) != 0) return std::unexpected(errorText("close", shown_, errno));
  return {};
}

std::expected<void, std::string> replaceFile(const std::string &path, std::string_view content,
                                             const ReplaceOptions &options) {
  auto file = FileReplacement::begin(path, options);
  if (!file) return std::unexpected(file.error());
  if (auto done = file->write(content); !done) return done;
  return file->commit();
}

}  // namespace vt
