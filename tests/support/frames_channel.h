#pragma once
// Frames channels for stream tests: an always-open channel that takes only
// binary messages, to be given a sendBinary; and one that just counts.

#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"

namespace quillmar::testing {

class OpenFramesChannel : public rtc::DataChannel {
 public:
  std::string label() const override { return "marshbeacon-frames-v1"; }
  rtc::DataChannelInit init() const override { return {}; }
  std::optional<std::uint16_t> id() const override { return 1; }
  rtc::ReadyState readyState() const override { return rtc::ReadyState::open; }
  void onOpen(std::function<void()>) override {}
  void onClose(std::function<void()>) override {}
  void onMessage(std::function<void(rtc::Message)>) override {}
  base::Result<void> sendText(std::string_view) override { return base::fail("frames channel takes binary only"); }
  std::size_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(std::size_t) override {}
  void onBufferedAmountLow(std::function<void()>) override {}
  void close() override {}
};

// Takes every chunk and remembers each one's magic.
class CountingChannel final : public OpenFramesChannel {
 public:
  base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    magics_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size() < 4 ? bytes.size() : 4);
    return {};
  }
  std::vector<std::string> magics() const {
    std::lock_guard lock(mu_);
    return magics_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> magics_;
};

}  // namespace quillmar::testing
