/*
 * Runs queued jobs on detached threads made on demand, all under one mutex in a state shared by
 * pool and threads. A submit queues the job, then wakes an idle thread or tries to start another.
 * Each thread loops taking jobs and leaves after a quiet minute or when the pool stops.
 */
#include "core/http/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace vt {

using namespace std::chrono_literals;

bool WorkerPool::startThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

WorkerPool::WorkerPool(std::size_t maxThreads, Starter starter)
    : state_(std::make_shared<State>()), starter_(std::move(starter)) {
  state_->max = maxThreads;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void WorkerPool::submit(std::function<void()> work) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(work));
  if (state_->idle > 0) return state_->cv.notify_one();
  grow(*state_);
}

bool WorkerPool::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // A running job's thread counts in threads but not in idle, so equal counts with an empty queue
  // mean nothing runs.
  return state_->finished.wait_for(lock, limit,
                                   [&] { return state_->queue.empty() && state_->threads == state_->idle; });
}

void WorkerPool::nudge() {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty() && state_->idle == 0) grow(*state_);
}

// Called with the lock held. The body is built fresh for each attempt, so a
// failed start leaves nothing moved away.
void WorkerPool::grow(State &state) {
  if (state.threads >= state.max) return;
  // The lock is held across the start, so the new thread blocks on it and cannot lower the count
  // before it is raised here.
  if (starter_([state = state_] { work(*state); })) ++state.threads;
}

void WorkerPool::work(State &state) {
  std::unique_lock lock(state.mu);
  for (;;) {
    ++state.idle;
    bool got = state.cv.wait_for(lock, 60s, [&] { return state.stopping || !state.queue.empty(); });
    --state.idle;
    // The wait returns its predicate, so a thread leaves only on an empty queue; stopping still
    // drains waiting jobs.
    if (!got || state.queue.empty()) break;
    auto job = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured before the notification, and outside the lock, as those
    // destructors may take time or call submit.
    job = nullptr;
    lock.lock();
    state.finished.notify_all();
  }
  --state.threads;
  state.finished.notify_all();
}

}  // namespace vt
