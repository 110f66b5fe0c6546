/*
 * Starts children with posix_spawn and carries their input and output until they end. runProcess
 * finds the program with findExecutable, ties pipes or given descriptors to the child's streams,
 * then polls the pipes, passing bytes to the result, to the callbacks or through a LineSplitter,
 * and last collects the exit status. runPipeline runs it twice at once over a shared pipe, and
 * exitError puts a result into words. The one lasting state is a per-thread observer, told of a
 * child's start and end through Announced.
 */
#include "core/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/base/fd.h"

extern char **environ;

namespace vt {

// Pieces cut for length go straight to sink_ and keep a trailing carriage return; here "a\r"
// becomes "a".
void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  sink_(line);
}

void LineSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    while (line.size() > maxLine_) {
      sink_(line.substr(0, maxLine_));
      line.remove_prefix(maxLine_);
    }
    emit(line);
    start = nl + 1;
  }
  // Erased once, after the loop: the line views point into pending_, and moving the rest up for
  // each line would be slow.
  pending_.erase(0, start);
  // An unterminated tail is cut too, so pending_ holds at most maxLine_ bytes between calls. With
  // 8, "0123456789" hands over "01234567" and keeps "89". maxLine_ must be above 0, or nothing
  // would be removed.
  while (pending_.size() > maxLine_) {
    sink_(std::string_view(pending_).substr(0, maxLine_));
    pending_.erase(0, maxLine_);
  }
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
}

std::expected<std::string, std::string> findExecutable(const std::string &name) {
  auto notFound = [&] { return std::unexpected("exec: \"" + name + "\": executable file not found in $PATH"); };
  auto isExecutable = [](const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    // stat succeeds on a folder and sets no errno; cleared here, it falls back to EACCES instead
    // of naming some earlier error.
    errno = 0;
    if (isExecutable(name)) return name;
    return std::unexpected("fork/exec " + name + ": " + std::strerror(errno ? errno : EACCES));
  }
  // The PATH of this process decides, even when SpawnOptions.env gives the child another.
  const char *path = getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    // Without a colon substr takes the rest, the last entry. An empty entry, as in
    // "/bin::/usr/bin", means the current folder.
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound();
}

// The reader needs its own thread because runProcess returns only once its child has ended: run in
// turn, a first child that fills the pipe would wait for a reader that never starts.
PipelineResult runPipeline(const SpawnOptions &first, const SpawnOptions &second) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    std::string why = std::string("pipe: ") + std::strerror(errno);
    return {std::unexpected(why), std::unexpected(why)};
  }
  SpawnOptions writer = first, reader = second;
  writer.stdoutFd = p[1];
  reader.stdinFd = p[0];
  PipelineResult result{std::unexpected(""), std::unexpected("")};
  std::thread readerThread([&] { result.second = runProcess(reader); });
  result.first = runProcess(writer);
  readerThread.join();
  return result;
}

std::optional<std::string> exitError(const ProcessResult &result) {
  // A child ended by a signal has no exit status, and its exitCode is still -1, so the signal is
  // looked at first.
  if (result.signal != 0) {
    std::string name = strsignal(result.signal);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (result.exitCode != 0) return "exit status " + std::to_string(result.exitCode);
  return std::nullopt;
}

namespace {

// Close-on-exec from the start, so a child started by another thread at that moment cannot inherit
// an end and hold the pipe open.
bool makePipe(Fd &readEnd, Fd &writeEnd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  return true;
}

// Everything posix_spawn needs, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

namespace {
thread_local ChildObserver *childObserver = nullptr;

// Tells the thread's observer of a child from its start to its end.
struct Announced {
  // Kept from the start, so ended reaches the observer that heard started even if the thread's
  // observer changes in between.
  ChildObserver *observer;
  int pid;
  Announced(ChildObserver *o, int p) : observer(o), pid(p) {
    if (observer) observer->started(pid);
  }
  ~Announced() {
    if (observer) observer->ended(pid);
  }
};
}  // namespace

ChildObserver *setChildObserver(ChildObserver *observer) { return std::exchange(childObserver, observer); }

std::expected<ProcessResult, std::string> runProcess(const SpawnOptions &options) {
  Fd givenIn(options.stdinFd), givenOut(options.stdoutFd);  // closed on every path out
  if (options.args.empty()) return std::unexpected("exec: no command");
  auto program = findExecutable(options.args[0]);
  if (!program) return std::unexpected(program.error());

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  // A given descriptor wins over a pipe. With stdoutFd and mergeOutput no output pipe is made at
  // all, and the poll loop has nothing to read.
  bool wantInput = options.input.has_value() && givenIn.fd < 0;
  bool separateErr = !options.mergeOutput && !options.discardOutput;
  bool pipeOut = !options.discardOutput && givenOut.fd < 0;
  if ((wantInput && !makePipe(inRead, inWrite)) || (pipeOut && !makePipe(outRead, outWrite)) ||
      (separateErr && !makePipe(errRead, errWrite)))
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  SpawnSetup setup;
  if (givenIn.fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, givenIn.fd, 0);
  else if (wantInput) posix_spawn_file_actions_adddup2(&setup.actions, inRead.fd, 0);
  else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (givenOut.fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, givenOut.fd, 1);
    if (separateErr) posix_spawn_file_actions_adddup2(&setup.actions, errWrite.fd, 2);
    else if (options.discardOutput) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&setup.actions, givenOut.fd, 2);
  } else if (options.discardOutput) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    // The child performs the actions in the order they were added, so descriptor 1 is already
    // /dev/null when it is copied.
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, separateErr ? errWrite.fd : outWrite.fd, 2);
  }
  // No descriptor of the server (listening socket, client connections) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Blocked and ignored signals survive exec; an empty mask and default actions keep the server's
  // own settings out of the child.
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&setup.attr, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Its own process group, so that a time limit ends its children too (a
  // new session makes the child the leader of a new group as well).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The flags exclude each other, as setpgid fails for a session leader. Either way the group's
  // number equals pid, which the kill(-pid) calls rely on.
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char *> argv;
  for (const auto &a : options.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // An empty list gives a child with no environment at all; only nullopt passes on environ.
  if (options.env) {
    for (const auto &e : *options.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(),
                       options.env ? envp.data() : environ);
  if (rc != 0) return std::unexpected("fork/exec " + *program + ": " + std::strerror(rc));
  Announced announced(childObserver, pid);
  // The child has its copies. An outWrite or errWrite left open here would keep its pipe from ever
  // reaching end of file, and the loop below would wait on.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  givenIn.reset();
  givenOut.reset();

  ProcessResult result;
  // Without a line callback a stream is kept whole.
  LineSplitter outLines(options.maxLine, options.onStdoutLine);
  LineSplitter errLines(options.maxLine, options.onStderrLine);
  // A splitter without a callback holds an empty function, so raw streams must bypass it.
  bool rawOut = !options.onStdoutLine, rawErr = !options.onStderrLine;

  std::string_view pendingInput = wantInput ? std::string_view(*options.input) : std::string_view();
  if (wantInput) {
    // A blocking write of more than the pipe holds would stop this thread while the child, its own
    // output pipe full, waits to be read.
    fcntl(inWrite.fd, F_SETFL, fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);
    if (pendingInput.empty()) inWrite.reset();
  }

  using Clock = std::chrono::steady_clock;
  auto deadline = options.timeLimit.count() > 0 ? Clock::now() + options.timeLimit : Clock::time_point::max();
  // After a kill, descendants that left the group could keep the pipes open; stop waiting for them.
  auto drainDeadline = Clock::time_point::max();
  char buf[65536];
  // Slots are filled afresh every round, so the indexes tell where a stream landed: with standard
  // output done and the others open, errIdx is 0 and inIdx 1.
  while (outRead.fd >= 0 || errRead.fd >= 0 || inWrite.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outRead.fd >= 0) {
      outIdx = n;
      fds[n++] = {outRead.fd, POLLIN, 0};
    }
    if (errRead.fd >= 0) {
      errIdx = n;
      fds[n++] = {errRead.fd, POLLIN, 0};
    }
    if (inWrite.fd >= 0) {
      inIdx = n;
      fds[n++] = {inWrite.fd, POLLOUT, 0};
    }
    int timeout = -1;
    auto now = Clock::now();
    auto until = std::min(deadline, drainDeadline);
    // Milliseconds are rounded down, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of
    // returning at once.
    if (until != Clock::time_point::max())
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
    int ready = poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    now = Clock::now();
    // The negative pid addresses the whole group. Reading goes on afterwards to fetch what the
    // pipes still hold, for about two seconds at most.
    if (now >= deadline && !result.timedOut) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      drainDeadline = now + std::chrono::seconds(2);
      inWrite.reset();
    }
    if (now >= drainDeadline) break;
    auto readInto = [&](int idx, Fd &fd, LineSplitter &lines, bool raw, std::string &rawInto,
                        const std::function<void(std::string_view)> &chunkTo) {
      // A hang-up may leave bytes in the pipe, so it is read like any other event until read
      // returns 0.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      std::size_t room = options.chunkSize > 0 ? std::min(options.chunkSize, sizeof buf) : sizeof buf;
      ssize_t got = read(fd.fd, buf, room);
      if (got > 0) {
        if (raw) rawInto.append(buf, static_cast<std::size_t>(got));
        else if (options.chunkSize > 0) chunkTo(std::string_view(buf, static_cast<std::size_t>(got)));
        else lines.feed(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    readInto(outIdx, outRead, outLines, rawOut, result.out, options.onStdoutLine);
    readInto(errIdx, errRead, errLines, rawErr, result.err, options.onStderrLine);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t wrote = write(inWrite.fd, pendingInput.data(), pendingInput.size());
      // A non-blocking write may take only part; the rest waits for the next POLLOUT. Closing
      // after the last byte tells the child that its input has ended.
      if (wrote > 0) pendingInput.remove_prefix(static_cast<std::size_t>(wrote));
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) inWrite.reset();
    }
  }
  if (!rawOut && options.chunkSize == 0) outLines.finish();
  if (!rawErr && options.chunkSize == 0) errLines.finish();

  int status = 0;
  for (;;) {
    // A child can close its output and keep running. With a limit set, waitpid must therefore
    // return at once and be repeated every 5 ms, or the deadline would go unseen.
    pid_t done = waitpid(pid, &status, deadline == Clock::time_point::max() ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {  // still running with nothing left to read: keep watching the clock
      if (Clock::now() >= deadline && !result.timedOut) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
      }
      usleep(5000);
    }
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vt
