/*
 * Tests the context tree: cancellation and deadlines flow from a parent to its descendants but
 * never upward, and the first reason to end a context is kept. onDone callbacks run exactly once,
 * on the thread that ends the context, or at once on the caller's thread when registered after the
 * end. Deadline contexts are ended by a timer thread, and a child's deadline is capped by its
 * parent's. The later tests check that ended or dropped children remove their registrations and
 * timers from the parent, even while other threads cancel concurrently.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "base/timer.h"

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::hangGuard;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = background();
  EXPECT_FALSE(bg->done());
  EXPECT_EQ(bg->err(), std::nullopt);
  EXPECT_EQ(bg->deadline(), std::nullopt);
  EXPECT_FALSE(bg->waitFor(1ms));
  // background() hands back the same shared context on each call.
  EXPECT_EQ(bg, background());
}

TEST(Context, CancelPropagatesThroughThreeGenerations) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  // A timeout child still ends early through its ancestor's cancel, and reports the canceled
  // reason rather than a deadline.
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());

  cancelParent();
  for (const auto& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err(), canceledError());
  }
}

TEST(Context, CancellingAChildLeavesItsParentLive) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  auto [sibling, cancelSibling] = withCancel(parent);

  // Only the cancelled child and its descendants end; the parent and the sibling are unaffected.
  cancelChild();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_EQ(parent->err(), std::nullopt);
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = withCancel(background());
  cancel();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err(), canceledError());
}

TEST(Context, CancelIsIdempotentAndFirstReasonSticks) {
  auto [ctx, cancel] = withTimeout(background(), 5ms);
  // Callbacks run on the thread that ends the context, which tells us
  // whether our cancel or the deadline came first.
  // On a slow machine the deadline can pass before onDone is registered; the
  // callback then runs at once, inside onDone, on this thread.
  std::atomic<int> endedBy{0};  // 1: our cancel, 2: the deadline
  // While onDone is still running, a callback firing inline here can only be the deadline having
  // already passed, since cancel has not been called yet.
  bool registering = true;      // read only on this thread
  ctx->onDone([&, self = std::this_thread::get_id()] {
    // A different thread means the timer ended the context; the same thread after registration
    // means our cancel did.
    endedBy = std::this_thread::get_id() != self || registering ? 2 : 1;
  });
  registering = false;
  cancel();
  cancel();
  ASSERT_TRUE(eventually([&] { return endedBy.load() != 0; }));
  // Whichever came first must be the reported error; if the 5 ms deadline fired before cancel(),
  // err() is the deadline error.
  Error first = endedBy == 1 ? canceledError() : deadlineError();
  EXPECT_EQ(ctx->err(), first);
  // Sleeping past the 5 ms deadline shows that a later deadline never overwrites a cancel.
  std::this_thread::sleep_for(10ms);  // past the deadline: the reason stays
  EXPECT_EQ(ctx->err(), first);
}

TEST(Context, DeadlineFiresOnItsOwn) {
  auto [ctx, cancel] = withTimeout(background(), 20ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  ASSERT_TRUE(ctx->waitFor(hangGuard));
  EXPECT_EQ(ctx->err(), deadlineError());
  // A later cancel does not rewrite the reason.
  cancel();
  EXPECT_EQ(ctx->err(), deadlineError());
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err(), deadlineError());
}

TEST(Context, ChildInheritsParentsDeadlineReason) {
  auto [parent, cancelParent] = withTimeout(background(), 20ms);
  auto [child, cancelChild] = withCancel(parent);
  // A cancel-only child reports its parent's deadline as its own.
  EXPECT_EQ(child->deadline(), parent->deadline());
  ASSERT_TRUE(child->waitFor(hangGuard));
  EXPECT_EQ(child->err(), deadlineError());
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto [parent, cancelParent] = withTimeout(background(), 20ms);
  auto [later, cancelLater] = withTimeout(parent, 1h);
  // A 1 h timeout under a 20 ms parent is clamped to the parent's deadline.
  EXPECT_EQ(later->deadline(), parent->deadline());
  ASSERT_TRUE(later->waitFor(hangGuard));
  EXPECT_EQ(later->err(), deadlineError());

  auto [parent2, cancelParent2] = withTimeout(background(), 1h);
  auto [earlier, cancelEarlier] = withTimeout(parent2, 10min);
  EXPECT_LT(*earlier->deadline(), *parent2->deadline());
}

TEST(Context, ChildDeadlineEndsOnlyTheChild) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withTimeout(parent, 10ms);
  ASSERT_TRUE(child->waitFor(hangGuard));
  EXPECT_EQ(child->err(), deadlineError());
  EXPECT_FALSE(parent->done());
}

TEST(Context, WaitForOnLiveContextTimesOut) {
  auto [ctx, cancel] = withCancel(background());
  EXPECT_FALSE(ctx->waitFor(5ms));
  // For a live context, a time already passed returns false at once instead of blocking.
  EXPECT_FALSE(ctx->waitUntil(Clock::now() - 1s));
  cancel();
  // A zero wait succeeds once the context is done.
  EXPECT_TRUE(ctx->waitFor(0ms));
}

TEST(Context, WaitWakesWhenAnotherThreadCancels) {
  auto [ctx, cancel] = withCancel(background());
  std::thread t([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx->waitFor(hangGuard));
  // An unbounded wait() returns at once for a done context.
  ctx->wait();
  t.join();
}

TEST(Context, OnDoneRunsOnceEvenWithRacingCancels) {
  auto [ctx, cancel] = withCancel(background());
  std::atomic<int> runs{0};
  ctx->onDone([&] { ++runs; });
  std::vector<std::thread> threads;
  // Eight threads call the same cancel concurrently; the callback must still run only once.
  for (int i = 0; i < 8; ++i) threads.emplace_back(cancel);
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Context, OnDoneAfterDoneRunsAtOnceOnThisThread) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  std::thread::id ranOn;
  auto id = ctx->onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // Removing the id of a callback that has already run must do nothing.
  ctx->removeCallback(id);  // harmless
}

TEST(Context, OnDoneRunsOnTheCancellingThreadWithoutLocks) {
  auto [ctx, cancel] = withCancel(background());
  std::optional<Error> seen;
  bool nestedRan = false;
  // A callback that calls back into the same context would deadlock if a
  // toolkit lock were held while it runs.
  ctx->onDone([&, c = ctx.get()] {
    seen = c->err();
    // Registering from inside a callback on the now-done context runs the nested callback at once.
    // That only works if the context's lock is free while callbacks run.
    c->onDone([&] { nestedRan = true; });
  });
  cancel();
  EXPECT_EQ(seen, canceledError());
  EXPECT_TRUE(nestedRan);
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = withCancel(background());
  bool kept = false, removed = false;
  ctx->onDone([&] { kept = true; });
  auto id = ctx->onDone([&] { removed = true; });
  ctx->removeCallback(id);
  cancel();
  EXPECT_TRUE(kept);
  EXPECT_FALSE(removed);
}

TEST(Context, DeadlineCallbacksRunOnTheTimerThread) {
  auto [ctx, cancel] = withTimeout(background(), 20ms);
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  auto id = ctx->onDone([&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  // An id of 0 is taken to mean the deadline already passed and the callback ran inline on this
  // thread, which would defeat the check.
  if (id == 0) GTEST_SKIP() << "the deadline passed before the callback was registered";
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// Many short-lived children must not pile up in their parent, whichever way
// they end, and must be freed once nobody holds them.
TEST(Context, ShortLivedChildrenDoNotPileUp) {
  auto [parent, cancelParent] = withCancel(background());
  std::size_t timersBefore = pendingTimerCount();
  std::vector<std::weak_ptr<Context>> gone;
  for (int i = 0; i < 1000; ++i) {
    // Cycles through three ways a child ends: cancelled, cancelled with a pending 1 h timer, and
    // released without cancel.
    switch (i % 3) {
      case 0: {  // cancelled
        auto [c, cancel] = withCancel(parent);
        cancel();
        gone.push_back(c);
        break;
      }
      case 1: {  // long timeout, cancelled: its timer must go too
        auto [c, cancel] = withTimeout(parent, 1h);
        cancel();
        gone.push_back(c);
        break;
      }
      default: {  // dropped without cancel
        auto [c, cancel] = withTimeout(parent, 1h);
        gone.push_back(c);
        break;
      }
    }
  }
  // No child left a callback registered on the parent, including the ones dropped without cancel.
  EXPECT_EQ(parent->callbackCount(), 0u);
  // Cancelled or freed timeout children must remove their timers; the count may also fall as
  // unrelated timers fire.
  EXPECT_LE(pendingTimerCount(), timersBefore);  // others' timers may fire meanwhile
  // Each child was freed once its handles went out of scope, so the parent keeps no strong
  // reference to it.
  for (const auto& w : gone) EXPECT_TRUE(w.expired());
  EXPECT_FALSE(parent->done());
}

TEST(Context, ChildKeepsParentAliveAndStillHearsIt) {
  std::shared_ptr<Context> child;
  CancelFn cancelParent;
  {
    auto [parent, cancel] = withCancel(background());
    cancelParent = cancel;
    // The parent's own handles go out of scope here; the child keeps the parent alive, so a cancel
    // through it still reaches the child.
    child = withCancel(parent).first;
  }
  EXPECT_FALSE(child->done());
  cancelParent();
  EXPECT_TRUE(child->done());
}

TEST(Context, CancelFromManyThreadsWhileChildrenComeAndGo) {
  auto [parent, cancelParent] = withCancel(background());
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, p = parent] {
      while (!stop) {
        // Reading done before creating the child makes the check sound: if the parent was already
        // done then, the new child must be born done.
        bool parentDone = p->done();
        auto [c, cancel] = withCancel(p);
        if (parentDone) {
          EXPECT_TRUE(c->done());
        }
        cancel();
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  // A child created just before the parent's cancel must be reached by it despite the concurrent
  // churn.
  auto [late, cancelLate] = withCancel(parent);
  cancelParent();
  EXPECT_TRUE(late->done());
  stop = true;
  for (auto& t : churn) t.join();
  // After the churn, every short-lived child has removed its registration from the parent.
  EXPECT_EQ(parent->callbackCount(), 0u);
}

}  // namespace
}  // namespace quillmar::base
