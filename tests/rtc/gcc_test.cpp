#include "rtc/gcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace quillmar::rtc {
namespace {

// A sender of 30 frames a second over a path with a bottleneck queue, and the
// receiver's feedback every 100 ms, all on one simulated clock. The receiver's
// clock is far from the sender's: only differences may matter.
class Simulation {
 public:
  struct Path {
    double capacityBps = 100e6;
    std::int64_t baseDelayUs = 20'000;
    int lossEvery = 0;  // every Nth packet is lost; 0 for none
    // Arrivals late by this much more each second: a receiver falling behind
    // (a starved CPU), not a queue our packets built.
    std::int64_t lateningUsPerSecond = 0;
  };

  explicit Simulation(GccRates rates = {}) : estimator(rates) {}

  // Runs for `seconds` at `sendBps`; the lowest target seen meanwhile.
  std::int64_t run(double sendBps, const Path& path, double seconds) {
    std::int64_t lowest = estimator.target();
    const std::int64_t end = now_ + static_cast<std::int64_t>(seconds * 1e6);
    for (; now_ < end; now_ += 1000) {
      if (now_ % 33'000 == 0) sendFrame(sendBps, path);
      if (now_ % 100'000 == 0) {
        feedback();
        lowest = std::min(lowest, estimator.target());
        if (estimator.usage() == BandwidthUsage::overusing) sawOveruse = true;
      }
    }
    return lowest;
  }

  SendSideEstimator estimator;
  bool sawOveruse = false;

 private:
  static constexpr std::int64_t receiverClock = 7'000'000'000;
  static constexpr std::size_t packetBytes = 1200;

  void sendFrame(double sendBps, const Path& path) {
    const int packets = std::max(1, static_cast<int>(sendBps / 30 / 8 / packetBytes));
    for (int i = 0; i < packets; ++i) {
      const std::uint16_t seq = sequence_++;
      estimator.onPacketSent(seq, now_, packetBytes);
      ++sent_;
      if (path.lossEvery && sent_ % path.lossEvery == 0) {
        inFlight_.push_back({seq, false, 0});
        continue;
      }
      // The queue drains at the path's capacity.
      const std::int64_t start = std::max(now_ + path.baseDelayUs, queueFree_);
      queueFree_ = start + static_cast<std::int64_t>(packetBytes * 8 / path.capacityBps * 1e6);
      latening_ += path.lateningUsPerSecond / 30 / packets;
      inFlight_.push_back({seq, true, queueFree_ + latening_});
    }
  }

  // Everything that has arrived (or was lost before it) by now.
  void feedback() {
    TransportFeedback f;
    while (!inFlight_.empty() && (!inFlight_.front().received || inFlight_.front().arrivalUs <= now_)) {
      auto p = inFlight_.front();
      inFlight_.pop_front();
      if (f.packets.empty()) f.base = p.sequence;
      if (p.received) p.arrivalUs += receiverClock;
      f.packets.push_back(p);
    }
    if (!f.packets.empty()) estimator.onFeedback(f, now_);
  }

  std::int64_t now_ = 0, queueFree_ = 0, latening_ = 0;
  std::uint16_t sequence_ = 65000;  // wraps during the run
  int sent_ = 0;
  std::deque<TransportFeedback::Packet> inFlight_;
};

TEST(SendSideEstimator, StartsAtTheInitialRateAndKeepsItOnAClearPath) {
  Simulation sim;
  EXPECT_EQ(sim.estimator.target(), 25'000'000);
  // A sender far below the estimate (a mostly still screen) on a fast path.
  const auto lowest = sim.run(4e6, {}, 10);
  EXPECT_FALSE(sim.sawOveruse);
  EXPECT_EQ(lowest, 25'000'000) << "an idle sender does not pull the estimate down";
  EXPECT_NEAR(static_cast<double>(sim.estimator.acknowledgedRate()), 4e6, 0.5e6);
}

TEST(SendSideEstimator, ADelayRampIsOveruseAndTheTargetFallsBelowTheBottleneck) {
  Simulation sim;
  sim.run(4e6, {}, 3);
  // 12 Mbit/s into an 8 Mbit/s bottleneck: the queue, and the delay, grow.
  Simulation::Path narrow{.capacityBps = 8e6};
  sim.run(12e6, narrow, 3);
  EXPECT_TRUE(sim.sawOveruse);
  EXPECT_LT(sim.estimator.delayBased(), 8'000'000);
  EXPECT_GE(sim.estimator.target(), 500'000);

  // Once the sender keeps under the bottleneck the estimate climbs again,
  // but not far past what gets through.
  const auto low = sim.estimator.target();
  sim.run(6e6, narrow, 10);
  EXPECT_GT(sim.estimator.target(), low);
  EXPECT_LE(sim.estimator.target(), static_cast<std::int64_t>(1.5 * 8e6 + 10'000));
}

TEST(SendSideEstimator, ASenderWithRoomToSpareIsNotPulledDown) {
  // A still screen's trickle, arriving ever later: the delay grows, but no
  // queue of ours made it, so the estimate stays where it was.
  Simulation sim;
  sim.run(1e6, {.lateningUsPerSecond = 40'000}, 6);
  EXPECT_TRUE(sim.sawOveruse);
  EXPECT_GE(sim.estimator.target(), 25'000'000);

  // After a real bottleneck has pulled it down, the estimate grows again
  // while the sender has room to spare, past what it sends.
  sim.run(12e6, {.capacityBps = 8e6}, 3);
  const auto low = sim.estimator.target();
  ASSERT_LT(low, 8'000'000);
  sim.run(1e6, {}, 10);
  EXPECT_GT(sim.estimator.target(), low * 3 / 2);
}

TEST(SendSideEstimator, LossBands) {
  const struct {
    const char* name;
    int lossEvery;
    bool lower, higher;
  } cases[] = {
      {"20 %: lower", 5, true, false},
      {"5 %: unchanged", 20, false, false},
      {"none: higher", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim({.initial = 10'000'000});
    sim.run(4e6, {.lossEvery = c.lossEvery}, 3);
    const auto rate = sim.estimator.lossBased();
    EXPECT_EQ(rate < 10'000'000, c.lower) << rate;
    EXPECT_EQ(rate > 10'000'000, c.higher) << rate;
  }
}

TEST(SendSideEstimator, RecoversAfterLossEnds) {
  Simulation sim({.initial = 10'000'000});
  sim.run(4e6, {.lossEvery = 10}, 2);  // 10 % loss, as a lossy link would give
  const auto lossy = sim.estimator.target();
  EXPECT_LT(lossy, 10'000'000);
  sim.run(4e6, {}, 10);
  EXPECT_GT(sim.estimator.target(), lossy);
}

TEST(SendSideEstimator, LossBitesAtOnceAfterALongCleanSpell) {
  // Held near an 8 Mbit/s bottleneck by delay for half a minute without loss:
  // loss then lowers the target within a second, not once a loss-based rate
  // grown meanwhile has come all the way down.
  // The sender follows the estimate, as the encoder does.
  Simulation sim;
  const Simulation::Path narrow{.capacityBps = 8e6};
  for (int second = 0; second < 30; ++second) sim.run(0.9 * sim.estimator.target(), narrow, 1);
  const auto clean = sim.estimator.target();
  ASSERT_LT(clean, 16'000'000);
  ASSERT_GT(sim.estimator.lossBased(), 2 * clean) << "grown by the clean spell";
  sim.run(0.9 * clean, {.capacityBps = 8e6, .lossEvery = 5}, 1);
  EXPECT_LT(sim.estimator.target(), clean * 95 / 100);
}

TEST(SendSideEstimator, StaysWithinItsBounds) {
  Simulation sim({.initial = 1'000'000, .minimum = 500'000, .maximum = 2'000'000});
  sim.run(1e6, {.lossEvery = 2}, 5);
  EXPECT_EQ(sim.estimator.target(), 500'000);
  Simulation fast({.initial = 1'900'000, .minimum = 500'000, .maximum = 2'000'000});
  fast.run(1.5e6, {}, 10);
  EXPECT_EQ(fast.estimator.target(), 2'000'000);
}

TEST(SendSideEstimator, FeedbackAboutUnknownOrRepeatedPacketsCountsOnce) {
  SendSideEstimator e({.initial = 10'000'000});
  for (std::uint16_t s = 0; s < 100; ++s) e.onPacketSent(s, s * 1000, 1200);
  TransportFeedback f;
  f.base = 0;
  for (std::uint16_t s = 0; s < 100; ++s) f.packets.push_back({s, true, 50'000 + s * 1000});
  // Sequence numbers never sent, all lost: not ours, so no loss.
  TransportFeedback strangers;
  strangers.base = 1000;
  for (std::uint16_t s = 1000; s < 1100; ++s) strangers.packets.push_back({s, false, 0});
  for (int i = 0; i < 5; ++i) {
    e.onFeedback(f, 300'000 + i * 250'000);
    e.onFeedback(strangers, 300'000 + i * 250'000);
  }
  EXPECT_EQ(e.lossBased(), 10'500'000) << "one clean window, no loss counted";
}

}  // namespace
}  // namespace quillmar::rtc
