#include "rtc/gcc.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmar::rtc {

namespace {

// Packets sent within this span form one group (a burst of one frame).
constexpr std::int64_t groupSpanUs = 5000;
// Trendline: regression window, smoothing of the accumulated delay, gain.
constexpr std::size_t trendWindow = 20;
constexpr double smoothing = 0.9;
constexpr double trendGain = 4.0;
// Adaptive threshold (ms) and its gains up and down.
constexpr double thresholdMin = 6, thresholdMax = 600;
constexpr double gainUp = 0.0087, gainDown = 0.039;
constexpr double overuseTimeMs = 10;
// AIMD: multiplicative increase per second, decrease factor.
constexpr double increasePerSecond = 1.08;
constexpr double decreaseFactor = 0.85;
constexpr std::int64_t ackedWindowUs = 500'000;
// Loss: the window it is measured over, and its bands.
constexpr std::int64_t lossWindowUs = 1'000'000;
constexpr int lossWindowPackets = 20;

}  // namespace

SendSideEstimator::SendSideEstimator(GccRates rates)
    : rates_(rates), delayRate_(rates.initial), lossRate_(rates.initial) {}

std::int64_t SendSideEstimator::clamp(double rate) const {
  return std::clamp(static_cast<std::int64_t>(rate), rates_.minimum, rates_.maximum);
}

std::int64_t SendSideEstimator::target() const { return clamp(static_cast<double>(std::min(delayRate_, lossRate_))); }

void SendSideEstimator::onPacketSent(std::uint16_t sequence, std::int64_t sendUs, std::size_t bytes) {
  sent_[sequence % sent_.size()] = {sequence, sendUs, static_cast<std::uint32_t>(bytes), true, false};
  sends_.emplace_back(sendUs, static_cast<std::uint32_t>(bytes));
  sentBytes_ += static_cast<std::int64_t>(bytes);
  while (sends_.front().first < sendUs - ackedWindowUs) {
    sentBytes_ -= sends_.front().second;
    sends_.pop_front();
  }
  const std::int64_t span = sendUs - sends_.front().first;
  sentRate_ = span >= ackedWindowUs / 2 ? sentBytes_ * 8 * 1'000'000 / span : 0;
}

bool SendSideEstimator::networkLimited() const {
  // Sending clearly more than arrives, or using a good part of the estimate:
  // then a growing delay is our own queue. A screen that hardly changes sends
  // far less, and the delay it sees says nothing about how much more it could.
  return acked_ > 0 && (sentRate_ > acked_ * 5 / 4 || acked_ * 2 >= delayRate_);
}

std::int64_t SendSideEstimator::onFeedback(const TransportFeedback& feedback, std::int64_t nowUs) {
  // In send order, so the groups follow the sender's bursts.
  std::vector<std::pair<std::int64_t, std::int64_t>> received;  // send, arrival
  for (const auto& p : feedback.packets) {
    auto& s = sent_[p.sequence % sent_.size()];
    if (!s.valid || s.sequence != p.sequence) continue;  // not ours, or too old
    if (!p.received) {
      // Counted once, and taken back if a later report has it arrive.
      if (!s.reportedLost) ++lost_;
      s.reportedLost = true;
      continue;
    }
    if (s.reportedLost && lost_ > 0) --lost_;
    ++received_;
    received.emplace_back(s.sendUs, p.arrivalUs);
    arrivals_.emplace_back(p.arrivalUs, s.bytes);
    arrivedBytes_ += s.bytes;
    s.valid = false;  // a packet is reported received once
  }
  std::sort(received.begin(), received.end());
  for (const auto& [send, arrival] : received) addArrival(send, arrival);

  if (!arrivals_.empty()) {
    const std::int64_t newest = std::max_element(arrivals_.begin(), arrivals_.end())->first;
    while (!arrivals_.empty() && arrivals_.front().first < newest - ackedWindowUs) {
      arrivedBytes_ -= arrivals_.front().second;
      arrivals_.pop_front();
    }
    // Only once the window is filled; before, the rate would read low.
    if (arrivals_.size() > 1 && newest - arrivals_.front().first >= ackedWindowUs / 2)
      acked_ = arrivedBytes_ * 8 * 1'000'000 / std::max<std::int64_t>(newest - arrivals_.front().first, 1);
  }
  updateDelayRate(nowUs);
  updateLossRate(nowUs);
  return target();
}

void SendSideEstimator::addArrival(std::int64_t sendUs, std::int64_t arrivalUs) {
  if (current_ && sendUs - current_->firstSendUs <= groupSpanUs) {
    current_->lastSendUs = std::max(current_->lastSendUs, sendUs);
    current_->lastArrivalUs = std::max(current_->lastArrivalUs, arrivalUs);
    return;
  }
  if (current_ && previous_) {
    const double sendDelta = static_cast<double>(current_->lastSendUs - previous_->lastSendUs) / 1000;
    const double arrivalDelta = static_cast<double>(current_->lastArrivalUs - previous_->lastArrivalUs) / 1000;
    trendline(static_cast<double>(current_->lastArrivalUs) / 1000, arrivalDelta - sendDelta);
    detect(slope_, sendDelta, static_cast<double>(current_->lastArrivalUs) / 1000);
  }
  if (current_) previous_ = current_;
  current_ = Group{sendUs, sendUs, arrivalUs};
}

void SendSideEstimator::trendline(double arrivalMs, double deltaMs) {
  if (!firstArrivalMs_) firstArrivalMs_ = arrivalMs;
  deltas_ = std::min(deltas_ + 1, 1000);
  accumulated_ += deltaMs;
  smoothed_ = smoothing * smoothed_ + (1 - smoothing) * accumulated_;
  points_.emplace_back(arrivalMs - *firstArrivalMs_, smoothed_);
  if (points_.size() > trendWindow) points_.pop_front();
  if (points_.size() < trendWindow) return;
  // Least-squares slope of the smoothed delay over arrival time.
  double meanX = 0, meanY = 0;
  for (const auto& [x, y] : points_) meanX += x, meanY += y;
  meanX /= static_cast<double>(points_.size());
  meanY /= static_cast<double>(points_.size());
  double num = 0, den = 0;
  for (const auto& [x, y] : points_) {
    num += (x - meanX) * (y - meanY);
    den += (x - meanX) * (x - meanX);
  }
  if (den > 0) slope_ = num / den;
}

void SendSideEstimator::detect(double slope, double groupDeltaMs, double nowMs) {
  if (points_.size() < trendWindow) return;
  const double trend = std::min(deltas_, 60) * slope * trendGain;
  if (trend > threshold_) {
    overusingMs_ = overusingMs_ < 0 ? groupDeltaMs / 2 : overusingMs_ + groupDeltaMs;
    ++overuseCount_;
    if (overusingMs_ > overuseTimeMs && overuseCount_ > 1 && trend >= lastTrend_) {
      overusingMs_ = 0;
      overuseCount_ = 0;
      usage_ = BandwidthUsage::overusing;
    }
  } else if (trend < -threshold_) {
    overusingMs_ = -1;
    overuseCount_ = 0;
    usage_ = BandwidthUsage::underusing;
  } else {
    overusingMs_ = -1;
    overuseCount_ = 0;
    usage_ = BandwidthUsage::normal;
  }
  lastTrend_ = trend;
  // The threshold follows the trend, slowly, unless the trend jumps far
  // past it (a spike says nothing about the path).
  const double gap = std::abs(trend) - threshold_;
  if (lastDetectMs_ >= 0 && gap <= 15) {
    const double dt = std::min(nowMs - lastDetectMs_, 100.0);
    threshold_ += (std::abs(trend) < threshold_ ? gainDown : gainUp) * gap * dt;
    threshold_ = std::clamp(threshold_, thresholdMin, thresholdMax);
  }
  lastDetectMs_ = nowMs;
}

void SendSideEstimator::updateDelayRate(std::int64_t nowUs) {
  const double elapsed =
      lastRateUpdateUs_ < 0 ? 0 : std::min(static_cast<double>(nowUs - lastRateUpdateUs_) / 1e6, 1.0);
  lastRateUpdateUs_ = nowUs;
  switch (usage_) {
    case BandwidthUsage::overusing:
      if (!networkLimited() && acked_ > 0) {
        state_ = State::hold;
        return;
      }
      // Once per round of feedback: the queue needs time to drain.
      if (state_ != State::decrease || nowUs - lastDecreaseUs_ > 200'000) {
        const double base = acked_ > 0 ? static_cast<double>(acked_) : static_cast<double>(delayRate_);
        delayRate_ = clamp(std::min(decreaseFactor * base, static_cast<double>(delayRate_)));
        lastDecreaseUs_ = nowUs;
      }
      state_ = State::decrease;
      return;
    case BandwidthUsage::underusing:
      state_ = State::hold;  // let the queues drain before growing again
      return;
    case BandwidthUsage::normal:
      if (state_ == State::decrease) {
        state_ = State::hold;
        return;
      }
      state_ = State::increase;
      break;
  }
  double next = static_cast<double>(delayRate_) * std::pow(increasePerSecond, elapsed);
  // Never far past what actually got through while that is what limits us;
  // a sender with room to spare (a still screen) keeps growing its estimate,
  // which is only a ceiling for the encoder.
  if (networkLimited()) next = std::min(next, std::max(static_cast<double>(delayRate_), 1.5 * acked_ + 10'000));
  delayRate_ = clamp(next);
}

void SendSideEstimator::updateLossRate(std::int64_t nowUs) {
  if (lossWindowStartUs_ < 0) lossWindowStartUs_ = nowUs;
  if (nowUs - lossWindowStartUs_ < lossWindowUs / 5 || lost_ + received_ < lossWindowPackets) {
    if (nowUs - lossWindowStartUs_ > lossWindowUs) lost_ = received_ = 0, lossWindowStartUs_ = nowUs;
    return;
  }
  const double loss = static_cast<double>(lost_) / (lost_ + received_);
  if (loss > 0.10) {
    // Down from the rate in force, not from a loss-based rate that a long
    // clean spell has grown far above it: that would take seconds to bite.
    lossRate_ = clamp(static_cast<double>(std::min(lossRate_, delayRate_)) * (1 - 0.5 * loss));
  } else if (loss < 0.02 && (lastLossIncreaseUs_ < 0 || nowUs - lastLossIncreaseUs_ >= lossWindowUs)) {
    lossRate_ = clamp(static_cast<double>(lossRate_) * 1.05);
    lastLossIncreaseUs_ = nowUs;
  }
  lost_ = received_ = 0;
  lossWindowStartUs_ = nowUs;
}

}  // namespace quillmar::rtc
