// When the mailboxes are taken: the first pass, the steady rate, back-off
// after failures, Retry-After and the hold-off shared by every record, on a
// clock the test moves.
#include <gtest/gtest.h>

#include "host/mailbox.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

rememberedPC entry(char c) {
  return {std::string(22, c), std::string(64, 'a'), std::string(43, c), std::string(43, 'h'), std::string(22, 'C'),
          true, false};
}

double seconds(PollClock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

TEST(SavedPollRetry, BackOffTables) {
  const struct {
    int code;
    std::vector<double> delays;  // for failures 1, 2, ... with no jitter
  } cases[] = {
      {0, {8, 16, 32, 64, 120, 120, 120}},
      {500, {8, 16, 32, 64, 120, 120}},
      {401, {60, 120, 240, 480, 900, 900}},
      {403, {60, 120, 240, 480, 900}},
      {404, {60, 120, 240, 480, 900}},
      {429, {30, 30, 32, 64, 120}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      SCOPED_TRACE("code " + std::to_string(c.code) + ", failure " + std::to_string(i + 1));
      EXPECT_DOUBLE_EQ(seconds(savedPollRetry(static_cast<unsigned>(i + 1), c.code, 0s, 0.0)), c.delays[i]);
    }
  }
  // The jitter: below a quarter of the base, and never 5 seconds or more.
  EXPECT_NEAR(seconds(savedPollRetry(1, 0, 0s, 0.999)), 8 + 2 * 0.999, 1e-6);
  EXPECT_NEAR(seconds(savedPollRetry(5, 0, 0s, 0.999)), 120 + 5 * 0.999, 1e-6);
  // Retry-After raises the base, and the jitter with it.
  EXPECT_DOUBLE_EQ(seconds(savedPollRetry(1, 503, 600s, 0.0)), 600);
  EXPECT_DOUBLE_EQ(seconds(savedPollRetry(1, 429, 10s, 0.0)), 30);
}

class Schedule : public ::testing::Test {
 protected:
  PollClock::time_point t0 = PollClock::time_point() + 1000h;
  double jitter = 0.5;
  SavedPollPlan plan{[this] { return jitter; }};

  double at(PollClock::time_point t) const { return seconds(t - t0); }
};

TEST_F(Schedule, FirstPassSpreadThenEveryEightToNineSeconds) {
  const std::vector<rememberedPC> records{entry('A'), entry('B'), entry('D')};
  plan.replan(records, t0);
  std::vector<double> first;
  for (const auto& p : plan.plans()) first.push_back(at(p.due));
  EXPECT_EQ(first, (std::vector<double>{0.5, 1.5, 2.5}));

  // Run the schedule for a minute, every take succeeding.
  std::vector<std::vector<double>> takes(3);
  for (;;) {
    plan.replan(records, t0);  // unchanged records keep their plans
    auto* next = plan.next();
    const auto when = plan.wakeAt(*next);
    if (at(when) > 60) break;
    takes[static_cast<std::size_t>(next->entry.ID[0] == 'A' ? 0 : next->entry.ID[0] == 'B' ? 1 : 2)].push_back(at(when));
    plan.succeeded(*next, when);
  }
  for (const auto& t : takes) {
    ASSERT_GE(t.size(), 6u);
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_DOUBLE_EQ(t[i] - t[i - 1], 8.5);
  }
}

TEST_F(Schedule, EqualTimesGoToTheEarlierRecordAndAChangedRecordIsPlannedAfresh) {
  jitter = 0;
  plan.replan({entry('A'), entry('B')}, t0);
  auto* a = plan.next();
  plan.succeeded(*a, t0 + 1s);  // A next at 9 s
  auto* b = plan.next();
  EXPECT_EQ(b->entry.ID[0], 'B');
  plan.succeeded(*b, t0 + 1s);  // B next at 9 s too
  EXPECT_EQ(plan.next()->entry.ID[0], 'A');

  auto changed = entry('B');
  changed.Worldwide = true;
  plan.replan({entry('A'), changed}, t0 + 2s);
  EXPECT_DOUBLE_EQ(at(plan.plans()[1].due), 3) << "position 1: now + 1 s";
  EXPECT_DOUBLE_EQ(at(plan.plans()[0].due), 9) << "the unchanged record keeps its plan";
  plan.replan({changed}, t0 + 2s);
  EXPECT_EQ(plan.plans().size(), 1u) << "a record that is gone loses its plan";
  plan.replan({}, t0 + 2s);
  EXPECT_EQ(plan.next(), nullptr) << "an empty store plans nothing";
}

TEST_F(Schedule, FailuresBackOffAndASuccessResets) {
  jitter = 0;
  plan.replan({entry('A')}, t0);
  auto* p = plan.next();
  std::vector<double> delays;
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    plan.failed(*p, 0, 0s, now);
    delays.push_back(seconds(p->due - now));
    now = p->due;
  }
  EXPECT_EQ(delays, (std::vector<double>{8, 16, 32, 64, 120, 120, 120}));
  plan.succeeded(*p, now);
  EXPECT_EQ(p->failures, 0u);
  EXPECT_DOUBLE_EQ(seconds(p->due - now), 8);
}

TEST_F(Schedule, LoadAnswersHoldEveryRecordBack) {
  jitter = 0;
  plan.replan({entry('A'), entry('B')}, t0);
  auto* a = plan.next();
  plan.failed(*a, 429, 600s, t0);
  EXPECT_DOUBLE_EQ(at(a->due), 600);
  auto* b = plan.next();
  EXPECT_EQ(b->entry.ID[0], 'B');
  EXPECT_DOUBLE_EQ(at(b->due), 1);
  EXPECT_DOUBLE_EQ(at(plan.wakeAt(*b)), 600) << "held back until the same moment";

  // 503 holds back only with a Retry-After; other failures never do.
  const struct {
    int code;
    std::chrono::seconds retryAfter;
    bool holds;
  } cases[] = {{503, 20s, true}, {503, 0s, false}, {500, 20s, false}, {404, 0s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SavedPollPlan fresh([] { return 0.0; });
    fresh.replan({entry('A')}, t0);
    fresh.failed(*fresh.next(), c.code, c.retryAfter, t0);
    EXPECT_EQ(fresh.holdOff().has_value(), c.holds);
  }
}

TEST(SavedCommand, ExpiryWindow) {
  const std::int64_t now = 1'800'000'000'000;
  const struct {
    std::int64_t expiresAt;
    bool fresh;
  } cases[] = {
      {now + 59'000, true}, {now + 60'000, true},  {now + 61'000, false},
      {now + 1, true},      {now, false},          {now - 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(savedCommandFresh(c.expiresAt, now), c.fresh) << c.expiresAt - now;
}

}  // namespace
}  // namespace quillmar::host
