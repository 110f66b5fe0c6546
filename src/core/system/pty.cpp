/*
 * Starts a program on a new pseudo-terminal and finds out whether it really got as far as exec.
 * spawnOnPty prepares everything, forks, then blocks on a pipe: end of file means exec went
 * through, while a pair of ints gives the failed step and its errno. On success the caller holds
 * the pid and the master, which resizePty accepts.
 */
#include "core/system/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fd.h"
#include "core/system/process.h"

namespace vt {

std::vector<gid_t> accountGroups(const std::string &name, gid_t primary) {
  std::vector<gid_t> groups(32);
  // getgrouplist takes n as the capacity and writes back the number of groups, even when it fails
  // for lack of room. With 40 groups the first call fails, the retry has 80 slots, and the last
  // resize trims to 40.
  int n = static_cast<int>(groups.size());
  while (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n) * 2);
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

bool resizePty(int master, unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

std::expected<PtyChild, std::string> spawnOnPty(const PtyOptions &options) {
  auto program = findExecutable(options.program);
  if (!program) return std::unexpected(program.error());

  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char *> argv, envp;
  for (const auto &a : options.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto &e : options.env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  winsize size{};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  int masterFd = -1, slaveFd = -1;
  if (openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0)
    return std::unexpected(std::string("openpty: ") + std::strerror(errno));
  Fd master(masterFd), slave(slaveFd);
  fcntl(master.fd, F_SETFD, FD_CLOEXEC);
  fcntl(master.fd, F_SETFL, fcntl(master.fd, F_GETFL) | O_NONBLOCK);

  // A pipe that exec closes: the child writes errno into it when a step fails.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Fd reportRead(report[0]), reportWrite(report[1]);

  const PtyOptions::Identity *id = options.identity ? &*options.identity : nullptr;
  const char *path = program->c_str();
  const char *dir = options.dir.c_str();
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // errno is read on entry, so this must directly follow the failed call. _exit skips the exit
    // handlers and stream flushing inherited from the parent.
    auto fail = [&](int step) {
      int what[2] = {step, errno};
      (void)!write(reportWrite.fd, what, sizeof what);
      _exit(127);
    };
    // Blocked and ignored signals would outlast exec, so the mask and the dispositions are reset.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // Only a session leader can take a controlling terminal, so setsid comes first.
    if (setsid() < 0) fail(1);
    if (ioctl(slave.fd, TIOCSCTTY, 0) < 0) fail(2);
    if (dup2(slave.fd, 0) < 0 || dup2(slave.fd, 1) < 0 || dup2(slave.fd, 2) < 0) fail(3);
    // The uid goes last: once it is an ordinary user's, the process may no longer change its
    // groups.
    if (id) {
      if (setgroups(id->groups.size(), id->groups.data()) < 0) fail(4);
      if (setgid(id->gid) < 0) fail(4);
      if (setuid(id->uid) < 0) fail(4);
    }
    if (chdir(dir) < 0 && chdir("/") < 0) fail(5);
    // No descriptor of the server reaches the shell but the report pipe, which exec closes.
    int keep = reportWrite.fd;
    // Closes around the pipe: with keep at 7, first 3 to 6, then 8 and up.
    if (keep > 3) close_range(3, static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    execve(path, argv.data(), envp.data());
    fail(6);
  }
  // While the parent held a write end, the read below would never see end of file after a
  // successful exec.
  slave.reset();
  reportWrite.reset();
  int what[2] = {0, 0};
  ssize_t got;
  while ((got = read(reportRead.fd, what, sizeof what)) < 0 && errno == EINTR) {}
  if (got == sizeof what) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    static constexpr const char *kSteps[] = {"setsid", "controlling terminal", "standard streams", "switching account",
                                             "working folder"};
    std::string step = what[0] >= 1 && what[0] <= 5 ? kSteps[what[0] - 1] : "fork/exec " + *program;
    return std::unexpected(step + ": " + std::strerror(what[1]));
  }
  return PtyChild{pid, master.release()};
}

}  // namespace vt
