/*
 * Stands in for a frames data channel that always reports open and discards every callback it is
 * given. It refuses text and, for each binary send, keeps up to the first four bytes, so a test
 * can check which kinds of frames went out and in what order. A mutex guards the list because
 * sends and reads may come from different threads.
 */
#pragma once
// A frames channel that takes every chunk and remembers each one's magic.

#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"

namespace quillmar::testing {

class CountingChannel final : public rtc::DataChannel {
 public:
  std::string label() const override { return "marshbeacon-frames-v1"; }
  rtc::DataChannelInit init() const override { return {}; }
  std::optional<std::uint16_t> id() const override { return 1; }
  rtc::ReadyState readyState() const override { return rtc::ReadyState::open; }
  void onOpen(std::function<void()>) override {}
  void onClose(std::function<void()>) override {}
  void onMessage(std::function<void(rtc::Message)>) override {}
  base::Result<void> sendText(std::string_view) override { return base::fail("binary only"); }
  base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    // Chunks shorter than four bytes keep everything they have; for example, a 2-byte chunk is
    // stored as a 2-character string.
    magics_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size() < 4 ? bytes.size() : 4);
    return {};
  }
  std::size_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(std::size_t) override {}
  void onBufferedAmountLow(std::function<void()>) override {}
  void close() override {}

  // Returns a copy made under the lock, so callers can inspect it while sends continue.
  std::vector<std::string> magics() const {
    std::lock_guard lock(mu_);
    return magics_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> magics_;
};

}  // namespace quillmar::testing
