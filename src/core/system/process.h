// The one way the program starts a child: posix_spawn with pipes, an
// argument list (never a shell of our own making), optional standard input,
// environment and time limit. Output is handed over line by line, in raw
// chunks, or kept.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct SpawnOptions {
  std::vector<std::string> args;                // args[0] is the program, looked up on PATH unless it holds a "/"
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: the server's own
  std::optional<std::string> input;             // written to standard input, then closed; nullopt: /dev/null
  bool mergeOutput = false;                     // standard error goes where standard output goes
  bool discardOutput = false;                   // both streams go to /dev/null
  // The child starts a session of its own: no controlling terminal, so
  // nothing it runs can prompt on the terminal the server was started from.
  // (Still its own process group, as always.)
  bool newSession = false;
  std::chrono::milliseconds timeLimit{0};  // 0: none; past it the child's process group is killed
  // Called for each line (line feed and a trailing carriage return removed).
  // Without a callback the stream is kept whole in the result.
  std::function<void(std::string_view)> onStdoutLine;
  std::function<void(std::string_view)> onStderrLine;
  std::size_t maxLine = 64 * 1024;  // longer lines are handed over in pieces of this size
  // Chunk mode: above 0, the callbacks get the bytes of each read as they
  // came, at most this many at a time, nothing split or stripped.
  std::size_t chunkSize = 0;
  // A descriptor the child reads its standard input from / writes its standard
  // output to (a file, or one end of a pipe between two children) instead of a
  // pipe of our own; -1: none. It is handed over: runProcess closes it once the
  // child holds it, or when the child could not start. stdinFd excludes input.
  int stdinFd = -1;
  int stdoutFd = -1;
};

struct ProcessResult {
  std::string out;  // kept standard output (merged output lands here)
  std::string err;  // kept standard error
  int exitCode = -1;
  int signal = 0;  // the signal that ended the child, or 0
  bool timedOut = false;
};

// The child ran to its end (with any exit status), or the reason it could not start.
std::expected<ProcessResult, std::string> runProcess(const SpawnOptions &options);

// Two children as "first | second": the first one's standard output feeds the
// second one's standard input. Both run to their end, side by side; each
// result is what runProcess would give it. A child that cannot start closes
// its end of the pipe, so the other one sees the end of its input (or a
// broken pipe) and ends too.
struct PipelineResult {
  std::expected<ProcessResult, std::string> first, second;
};
PipelineResult runPipeline(const SpawnOptions &first, const SpawnOptions &second);

// Told of each child that the calling thread starts, and of its end: the job
// layer keeps the process group of a job's running child, so that a cancel
// reaches it and everything it started. Set per thread, for a scope.
class ChildObserver {
 public:
  virtual ~ChildObserver() = default;
  virtual void started(int pid) = 0;
  virtual void ended(int pid) = 0;
};
// The observer of this thread's children (nullptr: none); returns the one before.
ChildObserver *setChildObserver(ChildObserver *observer);

// "exit status N", "signal: killed" ...; nullopt for exit status 0.
std::optional<std::string> exitError(const ProcessResult &result);

// The full path of a program on PATH, or "exec: \"name\": executable file not found in $PATH".
std::expected<std::string, std::string> findExecutable(const std::string &name);

// Splits a byte stream into lines as it arrives.
class LineSplitter {
 public:
  LineSplitter(std::size_t maxLine, std::function<void(std::string_view)> sink)
      : maxLine_(maxLine), sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  void finish();  // hands over an unterminated last line

 private:
  void emit(std::string_view line);
  std::size_t maxLine_;
  std::function<void(std::string_view)> sink_;
  std::string pending_;
};

}  // namespace vt
