/*
 * Drives SingleFlight from several threads and fixes their order with promises. The first run
 * reports that it has started and then blocks; the other callers join, and the run is released
 * once waiting() has counted them. Sharing is thus certain and not a matter of timing, both for a
 * run that succeeds and for one that throws.
 */
#include "core/base/single_flight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Waits (without sleeping) until `n` callers wait for the run under way.
void waitForWaiting(const vt::SingleFlight<int> &flight, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (flight.waiting() != n) {
    // A failure here leaves only this function; the test goes on and still releases the blocked
    // run.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting: " << flight.waiting();
    std::this_thread::yield();
  }
}

}  // namespace

TEST(SingleFlight, CallersArrivingDuringARunShareItsResult) {
  vt::SingleFlight<int> flight;
  std::atomic<int> runs = 0;
  std::promise<void> started, release;
  auto releasing = release.get_future().share();

  auto first = std::async(std::launch::async, [&] {
    return flight.run([&] {
      started.set_value();
      releasing.wait();
      return 100 + ++runs;
    });
  });
  // Without this wait another caller could arrive first and do the work itself.
  started.get_future().wait();
  std::vector<std::future<int>> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(std::async(std::launch::async, [&] { return flight.run([&] { return 200 + ++runs; }); }));
  waitForWaiting(flight, others.size());
  release.set_value();

  // 101 is 100 plus the first run; a caller running its own work would get more than 200.
  EXPECT_EQ(first.get(), 101);
  for (auto &f : others) EXPECT_EQ(f.get(), 101);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(flight.waiting(), 0u);

  // Nothing is kept: the next caller runs the work afresh.
  EXPECT_EQ(flight.run([&] { return 300 + ++runs; }), 302);
}

TEST(SingleFlight, AFailedRunFailsEveryoneWhoSharedItAndIsNotKept) {
  vt::SingleFlight<int> flight;
  std::promise<void> started, release;
  auto releasing = release.get_future().share();

  auto first = std::async(std::launch::async, [&] {
    return flight.run([&]() -> int {
      started.set_value();
      releasing.wait();
      throw std::runtime_error("ps failed");
    });
  });
  started.get_future().wait();
  // This work would return 1, so an exception from second can only come from the shared run.
  auto second = std::async(std::launch::async, [&] { return flight.run([] { return 1; }); });
  waitForWaiting(flight, 1);
  release.set_value();

  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(flight.run([] { return 7; }), 7);
}
