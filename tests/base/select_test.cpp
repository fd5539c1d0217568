/*
 * Tests select, which takes a list of cases (a context ending, a receive from a channel, a fixed
 * deadline) and blocks until at least one is ready. It then acts only on the ready case with the
 * lowest index and returns that index. A receive case writes the item, or nothing when the channel
 * is closed and empty, into the optional it was given. Most selects here include a hang-guard
 * deadline case, so a missed wake-up shows up as the wrong index instead of a hung test.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::hangGuard;

// A deadline case set the hang guard away, meant to lose whenever the case under test works.
SelectCase guardCase() { return deadlineCase(Clock::now() + hangGuard); }

TEST(Select, ReadyItemIsTaken) {
  auto [ctx, cancel] = withCancel(background());
  Chan<int> ch(2);
  ch.trySend(4);
  // The receive case overwrites the optional, so a leftover 99 would mean old state survived.
  std::optional<int> got = 99;  // stale value must not survive
  EXPECT_EQ(select({doneCase(ctx), recvCase(ch, got), guardCase()}), 1u);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Select, DoneContextWins) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  Chan<int> ch(1);
  std::optional<int> got;
  EXPECT_EQ(select({recvCase(ch, got), doneCase(ctx), guardCase()}), 1u);
  EXPECT_EQ(got, std::nullopt);
}

TEST(Select, DeadlineFiresWhenNothingElseHappens) {
  auto [ctx, cancel] = withCancel(background());
  Chan<int> ch(1);
  std::optional<int> got;
  EXPECT_EQ(select({doneCase(ctx), recvCase(ch, got), deadlineCase(Clock::now() + 10ms)}), 2u);
  // A deadline already in the past is ready at once.
  EXPECT_EQ(select({deadlineCase(Clock::now() - 1s)}), 0u);
}

TEST(Select, LowestReadyIndexWinsAndLeavesTheRest) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  Chan<int> a(1), b(1);
  a.trySend(1);
  b.trySend(2);
  std::optional<int> fromA, fromB;

  EXPECT_EQ(select({doneCase(ctx), recvCase(a, fromA), recvCase(b, fromB)}), 0u);
  // Only the winning case acts, so no item is taken from a channel that lost to a lower index.
  EXPECT_EQ(a.size(), 1u);  // ready, but lost to a lower index: untouched
  EXPECT_EQ(b.size(), 1u);

  EXPECT_EQ(select({recvCase(b, fromB), recvCase(a, fromA), doneCase(ctx)}), 0u);
  EXPECT_EQ(fromB, 2);
  EXPECT_EQ(fromA, std::nullopt);
  EXPECT_EQ(a.size(), 1u);
}

TEST(Select, TakesOnlyOneItemFromTheSameChannel) {
  Chan<int> ch(2);
  ch.trySend(1);
  ch.trySend(2);
  std::optional<int> first, second;
  // Two cases on one channel holding two items still take just one, because only the winner acts.
  EXPECT_EQ(select({recvCase(ch, first), recvCase(ch, second)}), 0u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Select, ClosedEmptyChannelIsReadyWithNothing) {
  Chan<int> ch(1);
  ch.trySend(1);
  ch.close();
  std::optional<int> got;
  EXPECT_EQ(select({recvCase(ch, got), guardCase()}), 0u);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(select({recvCase(ch, got), guardCase()}), 0u);
  // Once drained, the closed channel is still ready, and the optional is reset to empty.
  EXPECT_EQ(got, std::nullopt);
}

// Each event from another thread must wake a select that is already asleep;
// the hang guard case winning means the wake-up was lost.
struct Wake {
  const char* name;
  std::size_t want;
};

class SelectWakes : public ::testing::TestWithParam<Wake> {};

TEST_P(SelectWakes, FromAnotherThread) {
  auto [ctx, cancel] = withCancel(background());
  Chan<int> ch(1);
  std::optional<int> got;
  std::string which = GetParam().name;
  // cancel is copied in by an init-capture, since structured bindings cannot be captured before
  // C++20.
  std::thread other([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    if (which == "cancel") cancel();
    if (which == "send") ch.trySend(3);
    if (which == "close") ch.close();
  });
  std::size_t i = select({doneCase(ctx), recvCase(ch, got), guardCase()});
  other.join();
  EXPECT_EQ(i, GetParam().want);
  // A close wins at the receive index just like a send, but without an item, so only the send case
  // sets got.
  EXPECT_EQ(got, which == "send" ? std::optional(3) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Events, SelectWakes,
                         ::testing::Values(Wake{"cancel", 0}, Wake{"send", 1}, Wake{"close", 1}),
                         [](const auto& info) { return info.param.name; });

TEST(Select, ParentCancelWakesSelectOnGrandchild) {
  auto [root, cancelRoot] = withCancel(background());
  auto [child, cancelChild] = withCancel(root);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  std::thread other([cancel = cancelRoot] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The root's cancel must cross two levels to reach the grandchild and wake the sleeping select.
  EXPECT_EQ(select({doneCase(grandchild), guardCase()}), 0u);
  other.join();
}

// Selects racing plain receivers for a stream of items: every item is taken
// exactly once, and the registrations of finished selects are cleaned up.
TEST(Select, CompetingReceiversShareItemsExactlyOnce) {
  constexpr int items = 3000;
  Chan<int> ch(2);
  auto [ctx, cancel] = withTimeout(background(), hangGuard);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  auto selector = [&, ctx = ctx] {
    for (;;) {
      std::optional<int> got;
      if (select({doneCase(ctx), recvCase(ch, got)}) == 0) return;
      // A receive case that wins without a value means the channel is closed and drained.
      if (!got) return;  // closed and drained
      sum += *got;
      ++count;
    }
  };
  auto receiver = [&, ctx = ctx] {
    while (auto r = ch.recv(ctx)) {
      sum += *r;
      ++count;
    }
  };
  std::thread s1(selector), s2(selector), r1(receiver);
  for (int i = 1; i <= items; ++i) ASSERT_TRUE(ch.send(ctx, i).has_value());
  // Closing after the last send lets all three workers drain the channel and then exit.
  ch.close();
  s1.join();
  s2.join();
  r1.join();
  EXPECT_EQ(count.load(), items);
  EXPECT_EQ(sum.load(), long(items) * (items + 1) / 2);
  EXPECT_FALSE(ctx->done());
  // Each select removed the callback its done case placed on ctx, so nothing accumulates.
  EXPECT_EQ(ctx->callbackCount(), 0u);
}

}  // namespace
}  // namespace quillmar::base
