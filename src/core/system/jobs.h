// Jobs: every long operation (a provisioning run, an upgrade, a script ...)
// is one job, tracked on the server from its start to its end, with the
// transcript of every line it sent to the live log. A page opened mid-run
// catches up from the transcript and then follows it; after a restart the
// jobs are listed from disk.
//
// A job's work runs on a thread of its own. Every line that thread sends to
// the live log (sendLog) also goes to the job's transcript, and every child it
// starts (runProcess) is the job's: a cancel sends SIGTERM to the child's
// process group, SIGKILL 10 s later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace vt {

enum class JobState { Running, Succeeded, Failed, Cancelled, Interrupted };
std::string_view jobStateName(JobState state);
std::optional<JobState> jobStateFromName(std::string_view name);

struct JobRecord {
  std::uint64_t id = 0;
  std::string kind;   // "install", "upgrade", "apt-update", "script", "nginx-deploy", "nginx-ssl", "mysql-backup"
  std::string title;  // the script's name, the domain ...
  std::string user;   // who started it
  std::string started, ended;  // RFC 3339 UTC; `ended` empty while it runs
  JobState state = JobState::Running;
  std::optional<int> exitCode;
  bool cancellable = true;
};

Json jobRecordJson(const JobRecord &record);
std::optional<JobRecord> jobRecordFromJson(const Json &json);

struct JobLine {
  std::uint64_t seq = 0;  // from 0, in order
  double t = 0;           // seconds since the job started
  std::string text;       // as sent, colour codes included
};

// A job's lines, bounded: up to `limit` bytes every line is kept; past it the
// first and the last half stay, and the lines between are one marker line
// "... N lines left out ..." that carries the last left-out sequence number.
class Transcript {
 public:
  explicit Transcript(std::size_t limit = kDefaultLimit) : half_(limit / 2) {}
  static constexpr std::size_t kDefaultLimit = 1 << 20;

  // `at`: the line's own sequence number, when read back (never below the next one).
  std::uint64_t add(std::string text, double t, std::optional<std::uint64_t> at = std::nullopt);
  // Up to `max` lines with a sequence number of at least `from`, in order.
  std::vector<JobLine> from(std::uint64_t from, std::size_t max = SIZE_MAX) const;
  std::uint64_t next() const { return next_; }  // the sequence number of the next line
  std::uint64_t leftOut() const { return leftOut_; }

 private:
  std::size_t half_;
  std::vector<JobLine> head_;
  std::size_t headBytes_ = 0;
  std::deque<JobLine> tail_;
  std::size_t tailBytes_ = 0;
  std::uint64_t leftOut_ = 0;      // lines dropped between head and tail
  std::uint64_t lastLeftOut_ = 0;  // the sequence number of the last of them
  double leftOutAt_ = 0;
  std::uint64_t next_ = 0;
};

class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(JobRecord record, std::string logPath);

  JobRecord record() const;
  std::uint64_t id() const { return id_; }
  // Adds a line to the transcript and to the job's file.
  void say(std::string text);
  std::vector<JobLine> lines(std::uint64_t from, std::size_t max = SIZE_MAX) const;
  bool running() const;
  // The file its lines are appended to as they come (whole while the job
  // runs, up to kFileCap; cut to what the transcript keeps at its end).
  const std::string &logPath() const { return logPath_; }
  // True when lines came after the file reached kFileCap: those are in the
  // transcript only.
  bool fileCapped() const;
  // Beyond this, a running job's lines stop going to its file.
  static constexpr std::size_t kFileCap = 256u << 20;
  // Blocks until the job has ended.
  void wait() const;
  // Calls `wake` once, from any thread, when a line comes or the job ends
  // (at once when either happened since `seen` lines).
  void notify(std::uint64_t seen, std::function<void()> wake);

  // The cancel: false when the job may not be cut short or has ended.
  bool cancel();
  bool cancelRequested() const;

  // For the job's own thread and the table.
  void openLog();  // makes the job's file (empty) as it starts
  void finish(JobState state, std::optional<int> exitCode, const std::string &recordPath);
  void childStarted(int pid);
  void childEnded(int pid);

 private:
  void wakeAllLocked(std::vector<std::function<void()>> &out);
  const std::uint64_t id_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  JobRecord record_;
  Transcript transcript_;
  std::chrono::steady_clock::time_point start_;
  std::string logPath_;
  int logFd_ = -1;
  std::size_t logBytes_ = 0;
  bool fileCapped_ = false;
  std::vector<std::function<void()>> waiters_;
  std::optional<int> child_;
  bool cancelRequested_ = false;
};

// Reads a job's file from a sequence number on, in bounded pieces, for a
// follower of its stream: each follower keeps its own place, so one far
// behind costs the panel a read of the page cache, not a copy of the
// transcript. The file stays open, so a job's file cut at its end stays whole
// for a reader that opened it before.
class JobFileReader {
 public:
  // Opens the file at once when it is there (a job's file is made when it starts).
  JobFileReader(std::string path, std::uint64_t from);
  JobFileReader(const JobFileReader &) = delete;
  JobFileReader &operator=(const JobFileReader &) = delete;
  ~JobFileReader();

  // Calls `line` for each whole line written so far with a sequence number
  // of at least the next one, until about `maxBytes` of the file are read;
  // false when nothing new was there (or the file is not there yet).
  bool read(std::size_t maxBytes, const std::function<void(std::uint64_t seq, double t, std::string_view text)> &line);
  std::uint64_t next() const { return next_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string partial_;  // a line whose end is not written yet
  std::uint64_t next_;
};

// One line of a job's file: {"seq":N,"t":T,"text":"..."}; nullopt for a line
// cut short by a crash.
std::optional<JobLine> parseJobLine(std::string_view row);

// What a job's work reports at its end: an exit code (0 is success), or a
// failure without one.
struct JobEnd {
  bool ok = true;
  std::optional<int> exitCode;
  static JobEnd exit(int code) { return {code == 0, code}; }
  static JobEnd failed() { return {false, std::nullopt}; }
  static JobEnd succeeded() { return {true, std::nullopt}; }
};

struct JobStart {
  std::string kind, title, user;
  bool cancellable = true;
  // apt and dpkg run one at a time: a job that takes this lock is refused
  // while another one holds it.
  bool apt = false;
};

// Why a job was not started: the running job that holds what it needs.
struct JobConflict {
  std::shared_ptr<Job> running;
  std::string message;  // "An upgrade is already running (job 12, started by root at 10:02:31)"
};

// The jobs of this machine: the running ones and those kept on disk.
class JobTable {
 public:
  // Keeps at most this many finished jobs, none older than this.
  static constexpr std::size_t kKeep = 200;
  static constexpr std::chrono::hours kMaxAge{24 * 90};

  // Reads the jobs kept under `dir` (made 0700 when missing); a job that was
  // running when the panel stopped becomes "interrupted".
  explicit JobTable(std::string dir);

  // Starts `work` on a thread of its own as a new job. The job ends as the
  // work says, or "cancelled" after a cancel.
  std::expected<std::shared_ptr<Job>, JobConflict> start(const JobStart &what, std::function<JobEnd(Job &)> work);

  std::vector<JobRecord> list(std::optional<JobState> state = std::nullopt) const;
  std::shared_ptr<Job> find(std::uint64_t id) const;

 private:
  void prune();
  std::uint64_t nextId();
  std::string dir_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Job>> jobs_;  // oldest first
  std::weak_ptr<Job> aptHolder_;
  std::uint64_t lastId_ = 0;
};

// The panel's table (under the state folder's jobs/), made on first use.
JobTable &jobs();

}  // namespace vt
