/*
 * Checks which source each reply comes from and when it is kept, with real threads for the
 * overlapping cases. HeldCompute stops a computation in the middle: a test waits for `entered`,
 * acts while the update lock is held, then sets `release`. waitForQueued covers the other side,
 * telling when a second request has reached that lock. With both, the interleavings need no
 * sleeps.
 */
#include "dashboard/config_cache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using Source = vt::ConfigCache::Source;

namespace {

// A computation that holds until the test lets it finish.
struct HeldCompute {
  // A promise can be set once, so one HeldCompute serves one run of fn(); a second run would throw
  // at set_value().
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::string result;
  std::function<std::string()> fn() {
    return [this] {
      entered.set_value();
      released.wait();
      return result;
    };
  }
};

// Waits (a bounded time, only to turn a hang into a failure) until `n`
// requests queue for the update lock.
void waitForQueued(const vt::ConfigCache &cache, std::size_t n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cache.waiting() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no request queued";
    std::this_thread::yield();
  }
}

}  // namespace

TEST(ConfigCache, ComputesOnceThenAnswersFromTheCacheUntilRefreshed) {
  vt::ConfigCache cache;
  int runs = 0;
  auto compute = [&] { return "reply " + std::to_string(++runs); };

  auto first = cache.get(false, compute);
  EXPECT_EQ(first.source, Source::Computed);
  EXPECT_EQ(*first.reply, "reply 1");
  auto second = cache.get(false, compute);
  EXPECT_EQ(second.source, Source::Cached);
  // Compares the pointers, so both answers must share one string, not two equal ones.
  EXPECT_EQ(second.reply, first.reply);

  auto refreshed = cache.get(true, compute);
  EXPECT_EQ(refreshed.source, Source::Computed);
  EXPECT_EQ(*refreshed.reply, "reply 2");
  EXPECT_EQ(*cache.get(false, compute).reply, "reply 2");

  cache.clear();
  EXPECT_FALSE(cache.holds());
  EXPECT_EQ(*cache.get(false, compute).reply, "reply 3");
  EXPECT_EQ(runs, 3);
}

TEST(ConfigCache, ARequestThatWaitedTakesTheFreshReplyUnlessItAskedForRefresh) {
  for (bool refresh : {false, true}) {
    vt::ConfigCache cache;
    HeldCompute held;
    held.result = "first";
    auto computing = std::async(std::launch::async, [&] { return cache.get(false, held.fn()); });
    // Once the computation is entered, the first request owns the update lock and the second one
    // has to queue.
    held.entered.get_future().wait();

    std::atomic<int> secondRuns = 0;
    auto waiting = std::async(std::launch::async,
                              [&] { return cache.get(refresh, [&] { return ++secondRuns, std::string("second"); }); });
    // Releasing before the second request queues could let it find the reply at once and report
    // Cached instead of CachedAfterWait.
    waitForQueued(cache, 1);
    held.release.set_value();

    EXPECT_EQ(computing.get().source, Source::Computed);
    auto answer = waiting.get();
    EXPECT_EQ(answer.source, refresh ? Source::Computed : Source::CachedAfterWait) << refresh;
    EXPECT_EQ(*answer.reply, refresh ? "second" : "first");
    EXPECT_EQ(secondRuns, refresh ? 1 : 0);
  }
}

TEST(ConfigCache, AComputationOverlappingAClearIsAnsweredButNotKept) {
  for (bool hadReply : {false, true}) {
    vt::ConfigCache cache;
    if (hadReply) cache.get(false, [] { return std::string("old"); });
    HeldCompute held;
    held.result = "stale";
    // Asks for a refresh because, with "old" already stored, a plain get() would return that and
    // never enter the held computation.
    auto computing = std::async(std::launch::async, [&] { return cache.get(true, held.fn()); });
    held.entered.get_future().wait();
    cache.clear();  // a provisioning run ends while the detection runs
    EXPECT_FALSE(cache.holds());
    held.release.set_value();

    auto answer = computing.get();
    EXPECT_EQ(*answer.reply, "stale");
    EXPECT_FALSE(cache.holds()) << hadReply;
    auto next = cache.get(false, [] { return std::string("fresh"); });
    EXPECT_EQ(next.source, Source::Computed);
    EXPECT_EQ(*next.reply, "fresh");
    // Getting "fresh" rather than "unused" shows that a reply computed after the clear is stored
    // again.
    EXPECT_EQ(*cache.get(false, [] { return std::string("unused"); }).reply, "fresh");
  }
}

TEST(ConfigCache, AFailedComputationLeavesTheLockFree) {
  vt::ConfigCache cache;
  // The exception unwinds through get() and releases the update lock; otherwise the last get()
  // below would block.
  EXPECT_THROW(cache.get(false, []() -> std::string { throw std::runtime_error("no threads"); }), std::runtime_error);
  EXPECT_FALSE(cache.holds());
  EXPECT_EQ(*cache.get(false, [] { return std::string("ok"); }).reply, "ok");
}
