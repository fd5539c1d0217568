/*
 * Exercises the bounded channel: non-blocking trySend and tryRecv, blocking send and recv that
 * wait for space or an item, and a close that still lets queued items drain. A context's
 * cancellation or deadline ends a blocked call with the context's own error. Threads sleep 10 ms
 * so a peer reaches its blocking call first, and contexts bounded by the hang guard turn a lost
 * wake-up into a failure instead of a hung test. A stress test checks that items pass exactly once
 * among several producers and consumers.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::hangGuard;

TEST(Chan, TrySendFailsWhenFullOrClosed) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  // Capacity 2 is already reached, so a third item is refused rather than queued.
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.tryRecv(), 1);
  EXPECT_TRUE(ch.trySend(3));
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.closed());
  // Close stops new sends, but items already queued are still handed out.
  EXPECT_EQ(ch.tryRecv(), 2);
  EXPECT_FALSE(ch.trySend(4));
}

TEST(Chan, TryRecvOnEmptyGivesNothing) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, RecvDrainsQueuedItemsAfterClose) {
  Chan<int> ch(3);
  ch.trySend(1);
  ch.trySend(2);
  ch.close();
  auto ctx = background();
  EXPECT_EQ(ch.recv(ctx), 1);
  EXPECT_EQ(ch.recv(ctx), 2);
  auto r = ch.recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), chanClosedError());
  EXPECT_TRUE(r.error().is(ErrorKind::closed));
  auto s = ch.send(ctx, 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrorKind::closed));
}

TEST(Chan, MoveOnlyItems) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.send(background(), std::make_unique<int>(7)).has_value());
  auto r = ch.recv(background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
}

TEST(Chan, SendBlocksUntilThereIsSpace) {
  Chan<int> ch(1);
  ch.trySend(1);
  std::atomic<bool> sent{false};
  auto [ctx, cancel] = withTimeout(background(), hangGuard);
  // The init-capture copies the context into the thread, since structured bindings cannot be
  // captured by a lambda before C++20.
  std::thread sender([&, ctx = ctx] {
    EXPECT_TRUE(ch.send(ctx, 2).has_value());
    sent = true;
  });
  // Gives the sender time to block on the full channel; had send returned, sent would already be
  // true.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(ctx), 1);
  sender.join();
  EXPECT_EQ(ch.tryRecv(), 2);
}

TEST(Chan, RecvBlocksUntilAnItemArrives) {
  Chan<int> ch(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.trySend(5);
  });
  auto [ctx, cancel] = withTimeout(background(), hangGuard);
  EXPECT_EQ(ch.recv(ctx), 5);
  sender.join();
}

// A blocked operation ends with the context's own error, whichever way the
// context ends; a done context fails even an operation that could succeed.
struct Ending {
  const char* name;
  bool useDeadline;
  Error want;
};

class ChanContextEnds : public ::testing::TestWithParam<Ending> {
 protected:
  // Both endings arrive after about 10 ms, either from a deadline or from a helper thread calling
  // cancel. The test body therefore blocks first and is woken later.
  std::pair<ContextPtr, CancelFn> makeContext() {
    if (GetParam().useDeadline) return withTimeout(background(), 10ms);
    auto pair = withCancel(background());
    canceller_ = std::thread([cancel = pair.second] {
      std::this_thread::sleep_for(10ms);
      cancel();
    });
    return pair;
  }
  // Joins the helper so its std::thread is not destroyed while joinable, which would call
  // std::terminate.
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
  }
  std::thread canceller_;
};

TEST_P(ChanContextEnds, BlockedSendFails) {
  Chan<int> ch(1);
  ch.trySend(1);
  auto [ctx, cancel] = makeContext();
  auto r = ch.send(ctx, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().want);
  EXPECT_EQ(ch.size(), 1u);
  // Once done, even a send with space fails.
  ch.tryRecv();
  // The context is already done, so this send fails even though tryRecv just freed the slot, and
  // nothing is queued.
  EXPECT_FALSE(ch.send(ctx, 3).has_value());
  EXPECT_EQ(ch.size(), 0u);
}

TEST_P(ChanContextEnds, BlockedRecvFails) {
  Chan<int> ch(1);
  auto [ctx, cancel] = makeContext();
  auto r = ch.recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().want);
  ch.trySend(1);
  // recv likewise fails on a done context although an item is waiting, and the item stays queued.
  EXPECT_FALSE(ch.recv(ctx).has_value());
  EXPECT_EQ(ch.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endings, ChanContextEnds,
                         ::testing::Values(Ending{"cancel", false, canceledError()},
                                           Ending{"deadline", true, deadlineError()}),
                         [](const auto& info) { return info.param.name; });

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1), empty(1);
  full.trySend(1);
  std::thread sender([&] {
    auto r = full.send(background(), 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
  });
  std::thread receiver([&] {
    auto r = empty.recv(background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
  });
  std::this_thread::sleep_for(10ms);
  full.close();
  empty.close();
  sender.join();
  receiver.join();
}

// Several producers and consumers through a small queue: every item arrives
// exactly once and nobody is left asleep.
TEST(Chan, ManyProducersAndConsumers) {
  constexpr int producers = 4, consumers = 3, perProducer = 2000;
  Chan<int> ch(4);
  auto [ctx, cancel] = withTimeout(background(), hangGuard);
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, ctx = ctx, p] {
      // Producer p sends p*2000+1 through (p+1)*2000, so the four producers together send each of
      // 1..8000 exactly once.
      for (int i = 1; i <= perProducer; ++i) EXPECT_TRUE(ch.send(ctx, p * perProducer + i).has_value());
    });
  }
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, ctx = ctx] {
      for (;;) {
        auto r = ch.recv(ctx);
        if (!r) {
          EXPECT_TRUE(r.error().is(ErrorKind::closed));
          return;
        }
        sum += *r;
        ++received;
      }
    });
  }
  for (int p = 0; p < producers; ++p) threads[p].join();
  // Closing only after every producer has joined means the consumers end on the closed error after
  // draining, never before.
  ch.close();
  for (std::size_t i = producers; i < threads.size(); ++i) threads[i].join();
  const long n = long(producers) * perProducer;
  EXPECT_EQ(received.load(), n);
  // With n = 8000, delivering each item exactly once sums to 8000*8001/2 = 32004000.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  // The hang guard never expired, so no consumer stopped early on a timeout.
  EXPECT_FALSE(ctx->done());
}

TEST(ChanDeathTest, ZeroCapacityIsAProgrammingError) {
  // The threadsafe style re-runs the test binary for the dying statement, which suits a binary
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Chan<int>(0), "capacity must be at least 1");
}

}  // namespace
}  // namespace quillmar::base
