/*
 * Adds missing lines to shell start-up files by replacing each file as a whole. syncShellConfigs
 * looks up the account and hands .bashrc and .zshrc in turn to syncShellFile, which finds where
 * the content lives, reads it, asks shellLinesToAppend what is missing and renames a finished copy
 * into place. Reading, writing and renaming share one folder descriptor, so they act in the same
 * folder even if its path changes meanwhile.
 */
#include "install/shell_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/fd.h"
#include "core/base/paths.h"
#include "core/http/session.h"
#include "core/system/accounts.h"
#include "core/system/logstream.h"
#include "install/plan.h"

namespace vt {
namespace {

std::string errorText(std::string_view what, const std::string &path, int error) {
  return fmt::format("{} {}: {}", what, path, std::error_code(error, std::generic_category()).message());
}

}  // namespace

std::optional<std::string> syncShellFile(const std::string &path, const Account &account) {
  auto readError = [&](int error) { return fmt::format("Error reading {}: {}", path, errorText("open", path, error)); };

  // Where the content lives: the file itself, or the final target of its link.
  std::string target = path;
  bool linked = false;
  struct stat entry {};
  if (lstat(path.c_str(), &entry) == 0) {
    if (S_ISLNK(entry.st_mode)) {
      char resolved[PATH_MAX];
      // realpath fails on a dangling link, so no file is created where such a link points.
      if (!realpath(path.c_str(), resolved))
        return fmt::format("Not changing {}: its link leads to no file ({})", path,
                           std::error_code(errno, std::generic_category()).message());
      target = resolved;
      linked = true;
    }
  } else if (errno != ENOENT) {
    return readError(errno);
  }

  std::string dir = parentFolder(target);
  std::string name(lastElement(target));
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return readError(errno);

  // Read through a descriptor, never following a link that appeared since.
  std::string content;
  mode_t mode = 0644;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type check
  // below then refuses it.
  Fd file(openat(dirFd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Absence is accepted for a plain path only: content stays empty and mode stays 0644. A link
  // target that vanished after realpath is an error.
  if (file.fd < 0 && !(errno == ENOENT && !linked)) return readError(errno);
  if (file.fd >= 0) {
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return readError(errno);
    bool owned = st.st_uid == account.uid;
    // A root-owned .bashrc with a single name passes and is replaced by a copy for the account;
    // with a second hard link it is refused.
    if (!S_ISREG(st.st_mode) || (linked && !owned) || (!owned && st.st_nlink > 1)) {
      return linked ? fmt::format("Not changing {}: it links to {}, which {} does not own", path, target, account.name)
                    : fmt::format("Not changing {}: not a file of {} alone", path, account.name);
    }
    mode = st.st_mode & 07777;
    char buf[65536];
    for (;;) {
      ssize_t n = read(file.fd, buf, sizeof buf);
      if (n > 0) content.append(buf, static_cast<std::size_t>(n));
      else if (n == 0) break;
      else if (errno != EINTR) return fmt::format("Error reading {}: {}", path, errorText("read", path, errno));
    }
  }

  std::string appended = shellLinesToAppend(content);
  if (appended.empty()) return std::nullopt;

  // A new file beside the old one, owned by the account from its first byte
  // on, renamed over it.
  std::string temp = "." + name + ".vantorel-" + generateRandomString(12);
  // The error number comes in by value, so unlinkat cannot overwrite it before the message is
  // built.
  auto writeError = [&](std::string_view what, int error) {
    unlinkat(dirFd.fd, temp.c_str(), 0);
    return fmt::format("Error writing {}: {}", path, errorText(what, path, error));
  };
  Fd out(openat(dirFd.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Does not use writeError: a failed O_EXCL open created nothing, and the name may be someone
  // else's file.
  if (out.fd < 0) return fmt::format("Error writing {}: {}", path, errorText("open", path, errno));
  if (fchown(out.fd, account.uid, account.gid) != 0) {
    // a failure of the owner change is ignored: the file stays root's
  }
  // Comes after fchown, because changing the owner can clear set-id bits.
  if (fchmod(out.fd, mode) != 0) return writeError("chmod", errno);
  if (!writeAll(out.fd, content) || !writeAll(out.fd, appended)) return writeError("write", errno);
  // Flushed before the rename, so that a crash does not leave the name on a file whose content was
  // lost.
  if (fsync(out.fd) != 0) return writeError("sync", errno);
  if (renameat(dirFd.fd, temp.c_str(), dirFd.fd, name.c_str()) != 0) return writeError("rename", errno);
  return std::nullopt;
}

void syncShellConfigs() {
  sendLog(">>> Syncing Shell PATHs (.bashrc & .zshrc)...");
  // An account that cannot be looked up leaves the files to root (ids 0).
  auto account = lookupAccount(appConfig.RealUser)
                     .value_or(Account{.name = appConfig.RealUser, .uid = 0, .gid = 0, .home = appConfig.RealHome});
  for (const char *file : {".bashrc", ".zshrc"}) {
    if (auto problem = syncShellFile(appConfig.RealHome + "/" + file, account)) sendLog(*problem);
  }
}

}  // namespace vt
