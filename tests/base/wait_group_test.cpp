/*
 * Tests WaitGroup, a counter that add() raises and done() lowers, and that wait() or waitFor()
 * blocks on until it reaches zero. waitFor reports whether zero was reached within the given time.
 * A count pushed below zero aborts with a message containing "below zero".
 */
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  wg.add(5);
  for (int i = 0; i < 5; ++i) {
    tasks.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), 5);
  for (auto& t : tasks) t.join();
}

TEST(WaitGroup, WaitForTellsWhetherTheCountReachedZero) {
  WaitGroup wg;
  // A new group's count is zero, so even a zero timeout returns true.
  EXPECT_TRUE(wg.waitFor(0ms));  // nothing to wait for
  wg.add(2);
  EXPECT_FALSE(wg.waitFor(5ms));
  wg.done();
  // One of the two tasks is still outstanding, so an immediate check reports false.
  EXPECT_FALSE(wg.waitFor(0ms));
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    wg.done();
  });
  EXPECT_TRUE(wg.waitFor(testing::hangGuard));
  t.join();
}

TEST(WaitGroupDeathTest, CounterBelowZeroAborts) {
  // The threadsafe style runs the death statement in a fresh run of the test binary, which gtest
  // advises once the process may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.add();
        wg.done();
        wg.done();
      },
      "below zero");
}

}  // namespace
}  // namespace quillmar::base
