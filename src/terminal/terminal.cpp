/*
 * Runs login shells on pseudo-terminals and relays their bytes to WebSocket windows. A socket
 * request starts a shell or names a running one, and hands the connection a client object whose
 * callbacks go to the single hub. The hub's background thread waits on one epoll set, copies shell
 * output to the replay buffer and the attached window, flushes held-back input, and ends terminals
 * that exited or are due. Request callbacks and that thread share the terminal maps under one
 * mutex, which is not held while the thread waits. Every end of a terminal goes through finish.
 */
#include "terminal/terminal.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/config.h"
#include "core/base/fd.h"
#include "core/base/out.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/http/session_end.h"
#include "core/panel/audit.h"
#include "core/panel/pages.h"
#include "core/system/accounts.h"
#include "core/system/pty.h"
#include "terminal/model.h"

namespace vt {

namespace {

using Steady = std::chrono::steady_clock;

std::string textMessage(Json message) { return toJsonText(message); }

// One shell on its terminal, and the window showing it (if any).
struct Terminal {
  std::uint64_t key = 0;  // its epoll keys: key * 2 (the terminal), key * 2 + 1 (the process)
  std::string id;
  std::string account;
  std::string startedBy;  // the session token that started it
  std::string address;    // the client that started it
  std::string shell;
  pid_t pid = -1;
  Fd master, pidfd;
  bool masterOpen = true;  // still read (false once every writer of the terminal has gone)
  ReplayBuffer replay{kReplayBytes};
  std::shared_ptr<DuplexPeer> peer;  // the attached window's connection
  // Compared only as an address, never dereferenced; null while no window is attached, so a
  // replaced window's late callbacks match nothing.
  const void *client = nullptr;      // which client that is
  std::string clientToken;           // and its session
  SystemClock::time_point started;
  TerminalClock clock;
  bool paused = false;  // not read: the window's connection holds too much unsent
  std::string pendingInput;
};

struct EndedTerminal {
  std::string id, account, message;
};

constexpr std::size_t kMaxPendingInput = 1024 * 1024;
constexpr std::size_t kReadRound = 256 * 1024;  // per terminal per wakeup, so that one flood does not starve the rest

// Takes the account and address from the terminal, since an end may come from the hub's thread
// with no request at hand. The status is 101 for a start, 200 for a requested end and 0 otherwise.
void audit(const Terminal &t, std::string_view action, std::string_view reason, int status) {
  AuditRecord record;
  record.time = auditTime();
  record.user = t.account;
  record.address = t.address;
  record.method = "GET";
  record.path = "/api/terminal";
  record.action = std::string(action);
  record.targets["terminal"] = t.id;
  if (!reason.empty()) record.targets["reason"] = std::string(reason);
  record.status = status;
  auditLog().append(auditLine(record));
}

// Nullopt covers an unknown name, a failed lookup and an entry too large for the buffer; the
// caller treats it like an empty shell field and uses /bin/sh.
std::optional<std::string> loginShellOf(const std::string &name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(pw.pw_shell ? pw.pw_shell : "");
}

// The command that holds the terminal now (its foreground process group's leader).
std::string foregroundCommand(int master) {
  // A process group's id is its leader's pid, so it names the /proc folder directly. If the leader
  // has gone, the result is empty.
  pid_t group = tcgetpgrp(master);
  if (group <= 0) return {};
  auto text = readWholeFile("/proc/" + std::to_string(group) + "/comm");
  if (!text) return {};
  std::string name = *text;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class TerminalHub {
 public:
  static TerminalHub &instance() {
    static TerminalHub hub;
    return hub;
  }

  // Checks, spawns and registers a terminal, and returns its id. startMu_ is taken before mu_ and
  // held throughout the spawn, while mu_ is released for it so that running terminals keep moving.
  std::expected<std::string, std::string> start(const std::string &user, const std::string &token,
                                                const std::string &address, TerminalSize size) {
    auto account = lookupAccount(user);
    if (!account) return std::unexpected("No account " + user + " on this machine: " + account.error());
    auto admin = isAdministrator(*account, appConfig.AdminGroups);
    if (!admin || !*admin) return std::unexpected("Only an administrator account can open a terminal.");
    std::string shell = loginShellOf(user).value_or("");
    if (shell.empty()) shell = "/bin/sh";

    std::lock_guard starting(startMu_);
    {
      // This scope must end before ensureThread, which locks mu_ itself; the mutex is not
      // recursive.
      std::lock_guard lock(mu_);
      std::size_t mine = 0;
      for (const auto &[id, t] : byId_) mine += t->account == user;
      if (mine >= kMaxTerminalsPerAccount)
        return std::unexpected("At most 8 terminals can run for one account: end one to open another.");
    }
    if (!ensureThread())
      return std::unexpected(std::string("The terminal service cannot start: ") + std::strerror(errno));

    // A leading dash in the first argument makes a shell act as a login shell: /bin/bash runs as
    // -bash. For a path without a slash, npos + 1 is 0 and the whole name is kept.
    std::string base = shell.substr(shell.rfind('/') + 1);
    PtyOptions options;
    options.program = shell;
    options.args = {"-" + base};
    auto locale = readWholeFile("/etc/default/locale");
    options.env = loginEnvironment(account->name, account->uid == 0, account->home, shell,
                                   locale ? localeLang(*locale) : std::nullopt);
    options.dir = account->home;
    if (account->uid != geteuid())
      options.identity = PtyOptions::Identity{account->uid, account->gid, accountGroups(account->name, account->gid)};
    options.cols = size.cols;
    options.rows = size.rows;
    auto child = spawnOnPty(options);
    if (!child) return std::unexpected("The shell " + shell + " could not start: " + child.error());

    auto t = std::make_shared<Terminal>();
    t->id = generateRandomString(16);
    t->account = user;
    t->startedBy = token;
    t->address = address;
    t->shell = shell;
    t->pid = child->pid;
    t->master.fd = child->master;
    // Left at -1 where the kernel has no pidfd_open; readOutput then takes the closing of the
    // terminal as the end of the shell.
    t->pidfd.fd = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
    t->started = SystemClock::now();
    t->clock.lastActivity = Steady::now();
    t->clock.detachedSince = Steady::now();  // until its window attaches

    std::lock_guard lock(mu_);
    // Counting from 1 keeps key 0 free for the wake descriptor: terminal 1 uses 2 and 3, terminal
    // 2 uses 4 and 5. Keys are not reused, so a stale event cannot reach a newer terminal.
    t->key = ++nextKey_;
    // Events may fire at once, but the thread needs mu_ before it looks a key up, so it finds both
    // maps filled.
    watch(*t, t->master.fd, t->key * 2, EPOLLIN, EPOLL_CTL_ADD);
    if (t->pidfd.fd >= 0) watch(*t, t->pidfd.fd, t->key * 2 + 1, EPOLLIN, EPOLL_CTL_ADD);
    byKey_[t->key] = t.get();
    byId_[t->id] = t;
    audit(*t, "terminal_start", "", 101);
    sayf("[Terminal] {} started a terminal ({}, pid {})\n", escapeControls(user), shell, t->pid);
    // The thread may be sleeping with no timeout or a longer one; waking it makes it count in this
    // terminal's limits.
    wake();
    return t->id;
  }

  // Makes this connection the terminal's only window. A wrong account gets the same answer as an
  // unknown id, and a recently ended terminal answers with its own reason.
  void attach(const std::string &id, const void *client, std::shared_ptr<DuplexPeer> peer, const std::string &token,
              const std::string &account) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second->account != account) {
      std::string message = "This terminal is no longer running.";
      for (const auto &e : ended_)
        if (e.id == id && e.account == account) message = e.message;
      peer->send(textMessage({{"type", "ended"}, {"message", message}}), false);
      peer->close(4004, "ended");
      return;
    }
    Terminal &t = *it->second;
    if (t.peer) {
      t.peer->send(textMessage({{"type", "detached"}, {"message", "This terminal was opened in another window."}}),
                   false);
      t.peer->close(4001, "opened elsewhere");
    }
    t.peer = std::move(peer);
    t.client = client;
    t.clientToken = token;
    t.clock.detachedSince.reset();
    t.peer->send(textMessage({{"type", "attached"}, {"id", t.id}, {"shell", t.shell}}), false);
    // mu_ keeps the thread from sending between the snapshot and this send, so live output follows
    // the replay without gap or repeat.
    std::string replay = t.replay.contents();
    if (!replay.empty()) t.peer->send(std::move(replay), true);
    // The pause was due to the previous window's backlog, and that window's drained call would no
    // longer match.
    if (t.paused) resume(t);
    wake();
  }

  void input(const std::string &id, const void *client, std::string_view data) {
    std::lock_guard lock(mu_);
    Terminal *t = attached(id, client);
    if (!t || !t->masterOpen) return;
    t->clock.lastActivity = Steady::now();
    // Writing directly is only right when nothing is queued; otherwise new keys would overtake the
    // rest of an earlier paste.
    if (t->pendingInput.empty()) {
      ssize_t n = ::write(t->master.fd, data.data(), data.size());
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
      if (data.empty()) return;
    }
    // The terminal takes no more for now (a large paste): the rest goes when it can.
    std::size_t room = kMaxPendingInput - std::min(kMaxPendingInput, t->pendingInput.size());
    // Input beyond the limit is dropped: with 1,048,000 bytes waiting, 576 more fit.
    t->pendingInput.append(data.substr(0, room));
    rearm(*t);
  }

  void resize(const std::string &id, const void *client, unsigned short cols, unsigned short rows) {
    std::lock_guard lock(mu_);
    if (Terminal *t = attached(id, client); t && t->masterOpen) resizePty(t->master.fd, cols, rows);
  }

  void drained(const std::string &id, const void *client) {
    std::lock_guard lock(mu_);
    if (Terminal *t = attached(id, client); t && t->paused) resume(*t);
  }

  // Leaves the shell running and starts the 10-minute limit. A client that was replaced is not
  // found by attached, so its closing cannot detach the newer window.
  void detach(const std::string &id, const void *client) {
    std::lock_guard lock(mu_);
    Terminal *t = attached(id, client);
    if (!t) return;
    t->peer.reset();
    t->client = nullptr;
    t->clientToken.clear();
    t->clock.detachedSince = Steady::now();
    if (t->paused) resume(*t);  // nobody waits for it now: the replay buffer takes it
    wake();
  }

  bool end(const std::string &id, const std::string &account, const std::string &message) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second->account != account) return false;
    finish(*it->second, message, true);
    return true;
  }

  void endSession(const std::string &token, const std::string &why) {
    std::lock_guard lock(mu_);
    // Collected first because finish erases from byId_, which would invalidate the loop's
    // iterator.
    std::vector<Terminal *> ending;
    for (auto &[id, t] : byId_) {
      if (t->startedBy == token) {
        ending.push_back(t.get());
      } else if (t->peer && t->clientToken == token) {
        // A window of the ended session on another session's terminal closes; the terminal goes on.
        t->peer->send(textMessage({{"type", "ended"}, {"message", sessionEndedMessage(why)}}), false);
        t->peer->close(4003, "session ended");
        t->peer.reset();
        t->client = nullptr;
        t->clock.detachedSince = Steady::now();
        if (t->paused) resume(*t);
      }
    }
    std::string message = fmt::format("The terminal ended with the session that opened it ({}).", why);
    for (Terminal *t : ending) finish(*t, message, true);
    wake();
  }

  Json list(const std::string &account) {
    std::lock_guard lock(mu_);
    std::vector<const Terminal *> mine;
    for (const auto &[id, t] : byId_)
      if (t->account == account) mine.push_back(t.get());
    std::sort(mine.begin(), mine.end(), [](auto *a, auto *b) { return a->started < b->started; });
    Json out = Json::array();
    auto now = Steady::now();
    for (const Terminal *t : mine) {
      out.push_back(
          {{"id", t->id},
           {"started", std::chrono::duration_cast<std::chrono::seconds>(t->started.time_since_epoch()).count()},
           {"attached", t->peer != nullptr},
           {"idle_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - t->clock.lastActivity).count()},
           {"command", t->masterOpen ? foregroundCommand(t->master.fd) : ""}});
    }
    return out;
  }

  TerminalStats stats() {
    std::lock_guard lock(mu_);
    TerminalStats s;
    s.terminals = byId_.size();
    for (const auto &[id, t] : byId_) s.replayBytes += t->replay.size();
    return s;
  }

 private:
  TerminalHub() = default;

  // Finds the terminal only for the window that holds it now; call it with mu_ held. The result is
  // valid until finish or the unlock.
  Terminal *attached(const std::string &id, const void *client) {
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second->client != client) return nullptr;
    return it->second.get();
  }

  // One thread and one epoll set for every terminal, made by the first start
  // (the thread lives as long as the process, detached: it never ends).
  bool ensureThread() {
    std::lock_guard lock(mu_);
    if (running_) return true;
    // Descriptors are kept from an earlier attempt, so a start after the thread stopped reuses
    // them with the terminals still registered.
    if (epoll_.fd < 0) epoll_.fd = epoll_create1(EPOLL_CLOEXEC);
    if (wake_.fd < 0) {
      wake_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (epoll_.fd >= 0 && wake_.fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, wake_.fd, &ev);
      }
    }
    if (epoll_.fd < 0 || wake_.fd < 0) return false;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error &) {
      return false;
    }
    running_ = true;
    return true;
  }

  // The counter stays readable until the thread reads it, so a wake sent just before epoll_wait
  // still ends that wait.
  void wake() {
    if (wake_.fd < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.fd, &one, sizeof one);
  }

  void watch(Terminal &, int fd, std::uint64_t key, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    epoll_ctl(epoll_.fd, op, fd, &ev);
  }

  // Sets the watched events from the state: paused with input waiting gives EPOLLOUT alone,
  // unpaused with none gives EPOLLIN alone. Call it after changing either, or the terminal stalls
  // or the thread spins.
  void rearm(Terminal &t) {
    if (!t.masterOpen) return;
    std::uint32_t events =
        (t.paused ? 0u : std::uint32_t{EPOLLIN}) | (t.pendingInput.empty() ? 0u : std::uint32_t{EPOLLOUT});
    watch(t, t.master.fd, t.key * 2, events, EPOLL_CTL_MOD);
  }

  void resume(Terminal &t) {
    t.paused = false;
    rearm(t);
  }

  // The terminal's output: into the replay buffer and to the window, until
  // there is no more, the round is used up, or the window is too far behind.
  void readOutput(Terminal &t) {
    std::size_t round = 0;
    // The limit is tested before each read, so a round can pass it by less than one buffer. epoll
    // is level-triggered here: what is left unread is reported again at the next wait.
    while (round < kReadRound && t.masterOpen) {
      ssize_t n = ::read(t.master.fd, buffer_.data(), buffer_.size());
      if (n > 0) {
        std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
        round += bytes.size();
        t.replay.append(bytes);
        t.clock.lastActivity = Steady::now();
        if (t.peer) {
          t.peer->send(std::string(bytes), true);
          // The bytes just read are already stored and sent. The shell blocks once the kernel's
          // buffer is full, until resume is called.
          if (t.peer->queued() > kDuplexHighWater) {
            t.paused = true;
            rearm(t);
            return;
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // EIO: every program holding the terminal has closed it; the process decides the end.
      t.masterOpen = false;
      // Unregistered at once, since a hung-up descriptor would keep reporting EPOLLHUP and turn
      // the loop into a spin.
      epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, t.master.fd, nullptr);
      // Without a pidfd this is the only sign of the end. It destroys t, so nothing may touch t
      // afterwards.
      if (t.pidfd.fd < 0) exited(t);
      return;
    }
  }

  // A partial write keeps the rest in order. An error other than a full terminal or an interrupted
  // call discards it, as it would otherwise stay queued with EPOLLOUT set.
  void writeInput(Terminal &t) {
    ssize_t n = ::write(t.master.fd, t.pendingInput.data(), t.pendingInput.size());
    if (n > 0) t.pendingInput.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) t.pendingInput.clear();
    rearm(t);
  }

  // The shell has ended: what it still printed goes out, then the terminal goes.
  void exited(Terminal &t) {
    // When readOutput itself made this call, masterOpen is already false and the nested call
    // returns at once, so the two cannot recurse.
    readOutput(t);
    int status = 0;
    std::string message = "The shell has ended.";
    pid_t done;
    // WNOHANG matters because mu_ is held: waiting for a shell that is still running would stop
    // every terminal.
    while ((done = waitpid(t.pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (done == t.pid) {
      if (WIFEXITED(status)) message = fmt::format("The shell has ended (exit status {}).", WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        message = fmt::format("The shell has ended (signal {}).", strsignal(WTERMSIG(status)));
      // Once collected, the pid may be reused by the system; -1 keeps finish from signalling a
      // stranger.
      t.pid = -1;
    }
    finish(t, message, false);
  }

  // Ends a terminal: the window is told why, the process group is hung up
  // (and killed if it lingers), and the terminal is forgotten.
  void finish(Terminal &t, const std::string &message, bool requested) {
    if (t.masterOpen) epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, t.master.fd, nullptr);
    if (t.pidfd.fd >= 0) epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, t.pidfd.fd, nullptr);
    audit(t, "terminal_end", message, requested ? 200 : 0);
    if (t.peer) {
      t.peer->send(textMessage({{"type", "ended"}, {"message", message}}), false);
      t.peer->close(4000, "ended");
    }
    t.master.reset();  // the terminal hangs up: its session gets SIGHUP
    if (t.pid > 0) {
      kill(-t.pid, SIGHUP);
      // A stopped process acts on the hangup only after it is continued.
      kill(-t.pid, SIGCONT);
      // Left for reap to collect, so that nothing blocks here with mu_ held; after 3 seconds the
      // group is due for SIGKILL.
      reaping_.push_back({t.pid, Steady::now() + std::chrono::seconds(3)});
    }
    sayf("[Terminal] {}'s terminal ended: {}\n", escapeControls(t.account), message);
    ended_.push_back({t.id, t.account, message});
    if (ended_.size() > 64) ended_.pop_front();
    // A copy, because erase would otherwise be given a reference into the entry it destroys.
    std::string id = t.id;
    byKey_.erase(t.key);
    byId_.erase(id);  // t is gone from here on
  }

  // An entry stays until waitpid collects the child or reports ECHILD, meaning there is nothing
  // left to collect. Past killAt each pass sends SIGKILL and keeps the entry, so a later pass can
  // collect the child.
  void reap() {
    auto now = Steady::now();
    std::erase_if(reaping_, [&](Reaping &r) {
      int status;
      pid_t done = waitpid(r.pid, &status, WNOHANG);
      if (done == r.pid || (done < 0 && errno == ECHILD)) return true;
      if (now >= r.killAt) {
        kill(-r.pid, SIGKILL);
        kill(r.pid, SIGKILL);
      }
      return false;
    });
  }

  // Milliseconds until the thread next has work without an event: 100 while children wait to be
  // collected, -1 (no limit) with no terminals, else until the earliest due time. The cast cuts
  // off fractions, so 1 is added: 4.7 ms becomes 5 and the thread does not wake just too early.
  int timeoutMs() {
    if (!reaping_.empty()) return 100;
    if (byId_.empty()) return -1;
    auto due = SteadyTime::max();
    for (const auto &[id, t] : byId_) due = std::min(due, terminalDueTime(t->clock));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Steady::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 0, 3600 * 1000));
  }

  void run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu_);
        timeout = timeoutMs();
      }
      int n = epoll_wait(epoll_.fd, events.data(), static_cast<int>(events.size()), timeout);
      std::lock_guard lock(mu_);
      if (n < 0 && errno != EINTR) {
        running_ = false;  // the next start makes a thread again
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t key = events[i].data.u64;
        if (key == 0) {
          std::uint64_t count;
          (void)!::read(wake_.fd, &count, sizeof count);
          continue;
        }
        auto it = byKey_.find(key / 2);
        // An earlier event of this batch may have ended the terminal, for instance its process
        // event just before its output event.
        if (it == byKey_.end()) continue;
        Terminal &t = *it->second;
        if (key % 2 == 1) {
          exited(t);
          continue;
        }
        // Writing goes first because readOutput can end the terminal and leave t dangling.
        if (events[i].events & EPOLLOUT) writeInput(t);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readOutput(t);
      }
      auto now = Steady::now();
      std::vector<std::pair<Terminal *, std::string>> due;
      for (auto &[id, t] : byId_)
        if (auto reason = terminalDueReason(t->clock, now)) due.emplace_back(t.get(), *reason);
      for (auto &[t, reason] : due) finish(*t, reason, false);
      reap();
    }
  }

  struct Reaping {
    pid_t pid;
    Steady::time_point killAt;
  };

  std::mutex startMu_;  // one start at a time, so the per-account count holds
  std::mutex mu_;
  // Owns the terminals; byKey_ holds plain pointers to them, so both entries must go together.
  std::unordered_map<std::string, std::shared_ptr<Terminal>> byId_;
  std::unordered_map<std::uint64_t, Terminal *> byKey_;
  std::deque<EndedTerminal> ended_;  // the last few, so a page that comes back learns why
  std::vector<Reaping> reaping_;
  std::uint64_t nextKey_ = 0;
  Fd epoll_, wake_;
  bool running_ = false;  // the thread has started
  std::array<char, 64 * 1024> buffer_{};
};

// A window's connection to one terminal (or the refusal of one).
class TerminalClient : public DuplexHandler {
 public:
  TerminalClient(std::string id, std::string token, std::string account)
      : id_(std::move(id)), token_(std::move(token)), account_(std::move(account)) {}
  explicit TerminalClient(std::string refusal) : refusal_(std::move(refusal)) {}

  void opened(std::shared_ptr<DuplexPeer> peer) override {
    if (refusal_) {
      peer->send(textMessage({{"type", "error"}, {"message", *refusal_}}), false);
      peer->close(4008, "refused");
      return;
    }
    TerminalHub::instance().attach(id_, this, std::move(peer), token_, account_);
  }

  void received(std::string_view message, bool binary) override {
    if (refusal_) return;
    if (!binary) {
      // Text is a control message when it is one; anything else is typed text.
      if (auto control = parseTerminalControl(message)) {
        // A JSON object of another kind is dropped, not typed into the shell; a binary message is
        // never examined this way.
        if (control->kind == TerminalControl::Resize)
          TerminalHub::instance().resize(id_, this, control->cols, control->rows);
        return;
      }
    }
    TerminalHub::instance().input(id_, this, message);
  }

  void drained() override {
    if (!refusal_) TerminalHub::instance().drained(id_, this);
  }

  void closed() override {
    if (!refusal_) TerminalHub::instance().detach(id_, this);
  }

 private:
  std::string id_, token_, account_;
  std::optional<std::string> refusal_;
};

// Six digits at most keeps stol within range. Empty, signed or longer text gives 0, which
// clampTerminalSize turns into the default: "-5" or "1234567" columns become 80.
long queryNumber(const Request &req, std::string_view name) {
  auto text = req.queryParam(name);
  if (!text || text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stol(*text);
}

}  // namespace

void handleTerminalPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"terminal", "[Terminal]", PageErrorStyle::Plain, "Page Render"});
}

// An id is not checked here: attach tests it once the connection is open and tells the page if it
// fails. A new shell starts before the upgrade, and a failed start is likewise reported over the
// socket.
void handleTerminalSocket(const Request &req, Response &res, const Body &) {
  if (!req.webSocket) {
    res.setHeader("Upgrade", "websocket");
    return replyError(res, 426, "A terminal is opened over a WebSocket");
  }
  auto session = requestSession(req);
  std::string token = getCookie(req, kSessionCookie).value_or("");
  if (!session) return replyError(res, 401, "SESSION_EXPIRED");
  res.status = 101;
  if (auto id = req.queryParam("id"); id && !id->empty()) {
    res.upgrade = std::make_shared<TerminalClient>(*id, token, session->Username);
    return;
  }
  auto started = TerminalHub::instance().start(session->Username, token, req.remoteAddr,
                                               clampTerminalSize(queryNumber(req, "cols"), queryNumber(req, "rows")));
  if (!started) {
    res.upgrade = std::make_shared<TerminalClient>(started.error());
    return;
  }
  res.upgrade = std::make_shared<TerminalClient>(*started, token, session->Username);
}

void handleTerminalsApi(const Request &req, Response &res, const Body &body) {
  auto session = requestSession(req);
  if (!session) return replyError(res, 401, "SESSION_EXPIRED");
  if (req.method == "GET") {
    return replyResult(
        res, 200, "success", "",
        {{"terminals", TerminalHub::instance().list(session->Username)}, {"max", kMaxTerminalsPerAccount}});
  }
  if (req.method != "POST") return replyText(res, 405, "Method not allowed");
  auto text = body.read();
  if (!text) return replyBodyError(res, text.error());
  auto parsed = parseJsonObject(*text);
  if (!parsed) return replyError(res, 400, "Invalid request");
  auto action = memberString(*parsed, "action");
  auto id = memberString(*parsed, "id");
  if (!action || !id) return replyError(res, 400, "Invalid request");
  // The lookup has two layers: a failed one was rejected above, and an empty inner value counts as
  // "". The dereference in **id below therefore has text to give.
  if (action->value_or("") != "end") return replyError(res, 400, "Unknown action");
  if (id->value_or("").empty()) return replyError(res, 400, "id: a terminal id is needed");
  if (!TerminalHub::instance().end(**id, session->Username, "The terminal was ended from the terminal page."))
    return replyError(res, 404, "No such terminal");
  replyResult(res, 200, "success", "Terminal ended");
}

void endSessionTerminals(const std::string &token) { TerminalHub::instance().endSession(token, sessionEndReason()); }

TerminalStats terminalStats() { return TerminalHub::instance().stats(); }

}  // namespace vt
