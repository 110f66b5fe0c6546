/*
 * Replaces a file in steps that leave the old one in place until the last. replaceFile settles the
 * real target, its mode and its owner, writes and syncs the temporary file, runs the check, stores
 * the old version and then renames. Once the temporary file exists, each failing step removes it
 * before returning.
 */
#include "core/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "core/config.h"
#include "core/fd.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/session.h"

namespace vt {
namespace {

std::string errorText(std::string_view what, const std::string &path, int error) {
  return fmt::format("{} {}: {}", what, path, std::error_code(error, std::generic_category()).message());
}

}  // namespace

std::expected<void, std::string> replaceFile(const std::string &path, std::string_view content,
                                             const ReplaceOptions &options) {
  std::string target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // rename acts on a link itself, so without this the link would become a plain file and its
    // target would keep the old content.
    if (realpath(path.c_str(), resolved)) target = resolved;
  }

  mode_t mode = options.modeIfNew;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(errorText("open", path, EISDIR));
    mode = st.st_mode & 07777;
    owner = std::pair{st.st_uid, st.st_gid};
  } else {
    struct stat dir {};
    // Checked up front because with a separate tempDir a missing folder would otherwise show only
    // at the rename.
    if (stat(parentFolder(target).c_str(), &dir) != 0) return std::unexpected(errorText("open", path, errno));
    if (!S_ISDIR(dir.st_mode)) return std::unexpected(errorText("open", path, ENOTDIR));
  }
  if (options.forceMode) mode = *options.forceMode;

  std::string tempDir = options.tempDir.empty() ? parentFolder(target) : options.tempDir;
  std::string temp = tempDir + "/." + std::string(lastElement(target)) + ".vantorel-" + generateRandomString(12);
  // Nobody else may read it before it has its final mode and owner.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errorText("open", path, errno));
  auto fail = [&](std::string_view what, int error) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return std::unexpected(errorText(what, path, error));
  };
  // The owner comes before the mode, since changing the owner can clear the setuid and setgid
  // bits.
  if (owner && fchown(fd, owner->first, owner->second) != 0) return fail("chown", errno);
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!writeAll(fd, content)) return fail("write", errno);
  // The content must reach the disk before the rename, or a crash could leave the final name on a
  // partial file.
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    // Keeps fail from closing the number again, which another thread may have been given by then.
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (options.check) {
    if (auto checked = options.check(temp); !checked) {
      unlink(temp.c_str());
      return std::unexpected(checked.error());
    }
  }
  // owner is set only when the target already existed; a new file has no version to keep.
  if (options.keepVersion && owner) {
    auto old = readWholeFile(target);
    if (!old) return fail("read", EIO);
    if (auto kept = keepVersion(target, *old); !kept) {
      unlink(temp.c_str());
      return std::unexpected("keep the previous version of " + path + ": " + kept.error());
    }
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int error = errno;
    unlink(temp.c_str());
    // A rename cannot cross file systems, so the whole replacement starts again beside the target,
    // check and keepVersion included. With tempDir cleared, this branch cannot be taken twice.
    if (error == EXDEV && !options.tempDir.empty()) {
      ReplaceOptions beside = options;
      beside.tempDir.clear();
      return replaceFile(path, content, beside);
    }
    return std::unexpected(errorText("rename", path, error));
  }
  return {};
}

}  // namespace vt
