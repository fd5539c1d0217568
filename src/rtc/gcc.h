#pragma once
// Send-side bandwidth estimation in the manner of Google Congestion Control
// (draft-ietf-rmcat-gcc): a delay-based controller (packet groups, a
// trendline over the delay variation, an over-use detector with an adaptive
// threshold, AIMD rate control bounded by the acknowledged rate) and a
// loss-based controller, both fed by transport-wide feedback. The target is
// the smaller of the two, within fixed bounds.
//
// Not thread-safe: the owner serializes calls. Times are microseconds on
// the caller's clock (send times) and the receiver's (arrival times).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "rtc/rtcp.h"

namespace quillmar::rtc {

struct GccRates {
  std::int64_t initial = 25'000'000;
  std::int64_t minimum = 500'000;
  std::int64_t maximum = 32'000'000;
};

enum class BandwidthUsage { normal, overusing, underusing };

class SendSideEstimator {
 public:
  explicit SendSideEstimator(GccRates rates = {});

  void onPacketSent(std::uint16_t transportSequence, std::int64_t sendUs, std::size_t bytes);
  // Returns the target after this feedback, bit/s.
  std::int64_t onFeedback(const TransportFeedback& feedback, std::int64_t nowUs);

  std::int64_t target() const;
  std::int64_t delayBased() const { return delayRate_; }
  std::int64_t lossBased() const { return lossRate_; }
  BandwidthUsage usage() const { return usage_; }
  // Acknowledged receive rate over the last half second, bit/s; 0 while unknown.
  std::int64_t acknowledgedRate() const { return acked_; }
  std::int64_t sentRate() const { return sentRate_; }

 private:
  struct Sent {
    std::uint16_t sequence = 0;
    std::int64_t sendUs = 0;
    std::uint32_t bytes = 0;
    bool valid = false;
    bool reportedLost = false;
  };
  struct Group {
    std::int64_t firstSendUs = 0, lastSendUs = 0, lastArrivalUs = 0;
  };

  void addArrival(std::int64_t sendUs, std::int64_t arrivalUs);
  bool networkLimited() const;
  void trendline(double arrivalMs, double deltaMs);
  void detect(double trend, double groupDeltaMs, double nowMs);
  void updateDelayRate(std::int64_t nowUs);
  void updateLossRate(std::int64_t nowUs);
  std::int64_t clamp(double rate) const;

  const GccRates rates_;
  std::array<Sent, 8192> sent_{};

  // Packet groups.
  std::optional<Group> current_, previous_;
  // Trendline.
  double accumulated_ = 0, smoothed_ = 0;
  std::optional<double> firstArrivalMs_;
  std::deque<std::pair<double, double>> points_;
  int deltas_ = 0;
  double slope_ = 0;
  // Detector.
  double threshold_ = 12.5, lastTrend_ = 0, overusingMs_ = -1, lastDetectMs_ = -1;
  int overuseCount_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::normal;
  // Acknowledged rate: (arrival, bytes) of the last half second.
  std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals_;
  std::int64_t arrivedBytes_ = 0;
  std::int64_t acked_ = 0;
  // Sent rate: (send time, bytes) of the last half second.
  std::deque<std::pair<std::int64_t, std::uint32_t>> sends_;
  std::int64_t sentBytes_ = 0, sentRate_ = 0;
  // Rate control.
  enum class State { hold, increase, decrease } state_ = State::increase;
  std::int64_t delayRate_, lossRate_;
  std::int64_t lastRateUpdateUs_ = -1, lastDecreaseUs_ = -1;
  // Loss over the current window.
  int lost_ = 0, received_ = 0;
  std::int64_t lossWindowStartUs_ = -1, lastLossIncreaseUs_ = -1;
};

}  // namespace quillmar::rtc
