// Threads for handlers that may block. Threads are made on demand up to a cap;
// beyond it work waits in the queue. A thread that cannot be made (the system
// is out of threads or memory) leaves the work queued: the next submit or
// nudge tries again, and the process never aborts for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vt {

class WorkerPool {
 public:
  // Starts `body` on a new detached thread; false when no thread could be made.
  using Starter = std::function<bool(std::function<void()> body)>;
  static bool startThread(std::function<void()> body);

  explicit WorkerPool(std::size_t maxThreads, Starter starter = startThread);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void submit(std::function<void()> work);
  // Retries a thread when work waits and nobody runs it (a failed start earlier).
  void nudge();
  // Waits, up to `limit`, until no work runs or waits; false if some still does.
  // A server that stops calls it before what the work refers to goes away.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  // Shared with the threads, which may outlive the pool (they are detached).
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable finished;  // after each piece of work, and when a thread ends
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0, idle = 0, max = 0;
    bool stopping = false;
  };

  void grow(State &state);
  static void work(State &state);

  std::shared_ptr<State> state_;
  Starter starter_;
};

}  // namespace vt
