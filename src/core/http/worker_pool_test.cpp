#include "core/http/worker_pool.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vt {
namespace {

// A pool whose thread starts fail until told otherwise.
struct FlakyStarter {
  std::shared_ptr<std::atomic<int>> failuresLeft = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
  WorkerPool::Starter starter() const {
    return [left = failuresLeft, tries = attempts](std::function<void()> body) {
      ++*tries;
      if (left->load() > 0) {
        --*left;
        return false;
      }
      return WorkerPool::startThread(std::move(body));
    };
  }
};

TEST(WorkerPool, RunsWorkOnItsThreads) {
  WorkerPool pool(4);
  std::promise<std::thread::id> ran;
  pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

// A stopping server waits for the work still running (it holds connections
// that reach into the server when they go); the wait ends when the work does.
TEST(WorkerPool, WaitIdleReturnsOnceRunningWorkHasFinished) {
  WorkerPool pool(2);
  std::promise<void> started, release;
  std::atomic<bool> finished = false;
  pool.submit([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  started.get_future().wait();
  EXPECT_FALSE(pool.waitIdle(std::chrono::milliseconds(1)));  // still running
  release.set_value();
  EXPECT_TRUE(pool.waitIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(finished);
}

// Out of threads: the work waits in the queue (nothing aborts), and the next
// submit or nudge that can make a thread runs it, and everything queued.
TEST(WorkerPool, FailedThreadStartKeepsWorkQueued) {
  FlakyStarter flaky;
  *flaky.failuresLeft = 2;
  WorkerPool pool(4, flaky.starter());
  std::promise<void> first, second;
  pool.submit([&] { first.set_value(); });
  pool.submit([&] { second.set_value(); });
  EXPECT_EQ(*flaky.attempts, 2);
  pool.nudge();
  first.get_future().get();
  second.get_future().get();
  EXPECT_EQ(*flaky.attempts, 3);
}

TEST(WorkerPool, QueuesBeyondItsCap) {
  WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blockerStarted, queuedRan;
  pool.submit([&, released] {
    blockerStarted.set_value();
    released.wait();
  });
  blockerStarted.get_future().get();
  auto queued = queuedRan.get_future();
  pool.submit([&] { queuedRan.set_value(); });
  EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  queued.get();
}

}  // namespace
}  // namespace vt
