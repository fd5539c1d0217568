/*
 * Exercises afterFunc and afterFuncAt, which run a callback on a thread other than the caller's
 * once a duration or deadline has passed, and the TimerPtr handle whose stop() and reset() cancel
 * or re-arm it. Several tests show that something did not run by arming a short "fence" timer
 * afterwards and waiting for it. That relies on callbacks firing in deadline order, which
 * FiresInDeadlineOrder checks. eventually polls a condition and hangGuard bounds each wait, so a
 * broken timer fails a test instead of hanging it.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "base/wait_group.h"

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::hangGuard;

TEST(Timer, FiresOnceOnAnotherThread) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  auto t = afterFunc(5ms, [&] {
    // ranOn is a plain variable, written before the atomic increment and read only after the load
    // sees 1, so the atomic orders the write before the read.
    ranOn = std::this_thread::get_id();
    ++runs;
  });
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // stop() returns false once the callback has run, and the sleep below then shows that it was not
  // run a second time.
  EXPECT_FALSE(t->stop());  // already fired
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, FiresEvenWhenTheHandleIsDropped) {
  std::atomic<bool> ran{false};
  // The returned handle is discarded at once, yet the callback must still run.
  afterFunc(1ms, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Timer, StopBeforeFiringPreventsIt) {
  std::atomic<bool> ran{false};
  auto t = afterFunc(1h, [&] { ran = true; });
  // The first stop() of a pending timer returns true; the second finds nothing left to cancel and
  // returns false.
  EXPECT_TRUE(t->stop());
  EXPECT_FALSE(t->stop());
  // A fence timer armed later runs after anything that could still be queued.
  std::atomic<bool> fence{false};
  afterFunc(0ms, [&] { fence = true; });
  ASSERT_TRUE(eventually([&] { return fence.load(); }));
  EXPECT_FALSE(ran.load());
}

// stop() must return true exactly when f never runs, however the race with
// the timer thread turns out.
TEST(Timer, StopRacingWithFiring) {
  constexpr int rounds = 2000;
  std::vector<std::atomic<int>> runs(rounds);
  std::vector<bool> stopped(rounds);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay(0, 100), pause(0, 120);
  for (int i = 0; i < rounds; ++i) {
    // Delays of 0 to 100 microseconds against busy-wait pauses of 0 to 120 make both outcomes of
    // the race common, and the fixed seed repeats the same sequence on every run.
    auto t = afterFunc(std::chrono::microseconds(delay(rng)), [&runs, i] { ++runs[i]; });
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause(rng));
    while (std::chrono::steady_clock::now() < until) {
    }
    stopped[i] = t->stop();
  }
  std::atomic<bool> fence{false};
  // Each round's timer was due at most 100 microseconds after it was armed, so once this 1ms fence
  // has fired, none can still be waiting.
  afterFunc(1ms, [&] { fence = true; });
  ASSERT_TRUE(eventually([&] { return fence.load(); }));
  int stops = 0;
  for (int i = 0; i < rounds; ++i) {
    // Exactly one of two outcomes must hold in each round: stopped and never ran, or not stopped
    // and ran once.
    EXPECT_EQ(runs[i].load(), stopped[i] ? 0 : 1) << "round " << i;
    stops += stopped[i];
  }
  std::printf("stopped before firing in %d of %d rounds\n", stops, rounds);
}

TEST(Timer, ResetRearmsPendingAndFiredTimers) {
  std::atomic<int> runs{0};
  auto t = afterFunc(1h, [&] { ++runs; });
  // reset() returns true when it replaced a pending deadline, so the 1h deadline is gone rather
  // than kept beside the new one.
  EXPECT_TRUE(t->reset(1ms));  // was pending: replaced, not added
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_FALSE(t->reset(1ms));  // had fired: armed again
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  // After the second firing the timer is idle, so reset returns false. It is now pending again,
  // which is why the stop() below returns true and runs stays at 2.
  EXPECT_FALSE(t->reset(1h));
  EXPECT_TRUE(t->stop());
  std::atomic<bool> fence{false};
  afterFunc(0ms, [&] { fence = true; });
  ASSERT_TRUE(eventually([&] { return fence.load(); }));
  EXPECT_EQ(runs.load(), 2);
}

TEST(Timer, FiresInDeadlineOrder) {
  std::mutex mu;
  std::vector<int> order;
  WaitGroup wg;
  wg.add(4);
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lk(mu);
      order.push_back(n);
      wg.done();
    };
  };
  auto now = std::chrono::steady_clock::now();
  auto t3 = afterFuncAt(now + 30ms, record(3));
  auto t1 = afterFuncAt(now + 10ms, record(1));
  auto t2a = afterFuncAt(now + 20ms, record(2));
  // t2a and t2b share a deadline, so the expected order 1, 2, 22, 3 requires ties to run in the
  // order they were armed.
  auto t2b = afterFuncAt(now + 20ms, record(22));  // same deadline: armed later, runs later
  ASSERT_TRUE(wg.waitFor(hangGuard));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

// stop() while holding a lock that the running callback waits for must not
// deadlock: it cannot stop a callback that has started, and does not wait.
TEST(Timer, StopWhileHoldingALockTheCallbackTakes) {
  std::mutex mu;
  std::atomic<bool> started{false}, finished{false};
  // mu is locked before arming, so the callback blocks inside its lock_guard until the unlock
  // below.
  std::unique_lock lk(mu);
  auto t = afterFunc(0ms, [&] {
    started = true;
    std::lock_guard inner(mu);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The callback has already started, so stop() cannot cancel it and returns false without waiting
  // for it; waiting here would deadlock on mu.
  EXPECT_FALSE(t->stop());
  lk.unlock();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(Timer, SlowCallbackDelaysButDoesNotLoseOthers) {
  std::atomic<bool> release{false};
  std::atomic<int> others{0};
  // This callback sleeps in a loop until release is set, and the ten timers armed after it are all
  // due while it is still blocked.
  afterFunc(0ms, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 10; ++i) afterFunc(std::chrono::milliseconds(i), [&] { ++others; });
  std::this_thread::sleep_for(20ms);
  // All ten were due by 9ms, but the expected 0 means they wait behind the blocked callback
  // instead of running beside it.
  EXPECT_EQ(others.load(), 0);
  release = true;
  EXPECT_TRUE(eventually([&] { return others.load() == 10; }));
}

TEST(Timer, CallbackMayUseTheTimerService) {
  std::atomic<int> ticks{0};
  std::atomic<bool> chained{false};
  TimerPtr self;
  std::mutex selfMu;
  {
    // selfMu is held while self is assigned, so the 0ms callback cannot read self before afterFunc
    // has returned it.
    std::lock_guard lk(selfMu);
    self = afterFunc(0ms, [&] {
      // Re-arms itself a few times, and arms a new timer at the end.
      std::lock_guard inner(selfMu);
      // Ticks 1 and 2 re-arm the same timer. On tick 3 the timer is running rather than pending,
      // so stop() returns false, and a new timer sets chained.
      if (++ticks < 3) {
        self->reset(1ms);
      } else {
        EXPECT_FALSE(self->stop());
        afterFunc(0ms, [&] { chained = true; });
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return chained.load(); }));
  EXPECT_EQ(ticks.load(), 3);
}

TEST(Timer, HugeDurationsDoNotOverflow) {
  std::atomic<bool> ran{false};
  // Adding duration::max to the current time cannot be represented in a steady_clock time point;
  // the checks below require the timer to stay pending rather than fire early.
  auto t = afterFunc(std::chrono::steady_clock::duration::max(), [&] { ran = true; });
  std::atomic<bool> fence{false};
  afterFunc(1ms, [&] { fence = true; });
  ASSERT_TRUE(eventually([&] { return fence.load(); }));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(t->stop());
}

}  // namespace
}  // namespace quillmar::base
