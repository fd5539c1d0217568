#pragma once
// A desktop with H.264 encoders whose runs follow a script, and the synthetic
// RTP pictures they send: what the video track is tested against.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "host/desktop.h"
#include "rtc/rtp.h"
#include "support/fake_monitors.h"

namespace quillmar::testing {

inline rtc::RtpPacket h264Packet(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                                 std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                 static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                                 static_cast<std::uint8_t>(timestamp >> 24), static_cast<std::uint8_t>(timestamp >> 16),
                                 static_cast<std::uint8_t>(timestamp >> 8), static_cast<std::uint8_t>(timestamp),
                                 0xde, 0xad, 0xbe, 0xef};
  b.insert(b.end(), payload.begin(), payload.end());
  return *rtc::RtpPacket::parse(b);
}

// What one encoder would send: each picture is SPS and PPS in a STAP-A, then
// an IDR slice in two FU-A fragments, the last with the marker bit.
struct H264Pictures {
  std::uint16_t sequence;
  std::uint32_t timestamp;

  base::Result<void> picture(const host::PacketFn& out) {
    const std::vector<std::vector<std::uint8_t>> payloads = {
        {0x78, 0x00, 0x04, 0x67, 0x42, 0xe0, 0x2a, 0x00, 0x04, 0x68, 0xce, 0x3c, 0x80},
        {0x7c, 0x85, 0x88, 0x84},
        {0x7c, 0x45, 0x21, 0x00},
    };
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (auto r = out(h264Packet(sequence++, timestamp, i + 1 == payloads.size(), payloads[i])); !r) return r;
    }
    timestamp += 3000;
    return {};
  }
  // A packet that never ends a picture.
  base::Result<void> fragment(const host::PacketFn& out) {
    return out(h264Packet(sequence++, timestamp, false, {0x7c, 0x05, 0x11}));
  }
};

using EncoderRun = std::function<base::Result<void>(const base::ContextPtr&, const host::PacketFn&)>;

inline EncoderRun failAtOnce(base::Error e) {
  return [e](const base::ContextPtr&, const host::PacketFn&) -> base::Result<void> { return base::fail(e); };
}

// n pictures, then the encoder ends with `then`; a refused packet ends it
// with the refusal, as a real one does.
inline EncoderRun pictures(int n, base::Result<void> then, H264Pictures source = {100, 5000}) {
  return [=](const base::ContextPtr&, const host::PacketFn& out) mutable -> base::Result<void> {
    for (int i = 0; i < n; ++i)
      if (auto r = source.picture(out); !r) return r;
    return then;
  };
}

// Pictures every 5 ms until stopped.
inline EncoderRun streaming(H264Pictures source) {
  return [=](const base::ContextPtr& ctx, const host::PacketFn& out) mutable -> base::Result<void> {
    while (!ctx->waitFor(std::chrono::milliseconds(5)))
      if (auto r = source.picture(out); !r) return r;
    return base::fail(*ctx->err());
  };
}

inline EncoderRun neverCompletes() {
  return [](const base::ContextPtr& ctx, const host::PacketFn& out) -> base::Result<void> {
    H264Pictures source{1, 1};
    while (!ctx->waitFor(std::chrono::milliseconds(20)))
      if (auto r = source.fragment(out); !r) return r;
    return base::fail(*ctx->err());
  };
}

// A desktop whose encoder runs follow a script, one entry per StreamH264 or
// StreamH264Display call (the last one repeats). It records each call's
// preset, time and monitor (empty for the whole screen).
class FakeVideoDesktop : public MonitorDesktop,
                         public host::hardwareVideo,
                         public host::displayHardwareVideo,
                         public host::videoSourceReporter {
 public:
  struct Call {
    host::VideoPreset preset;
    std::chrono::steady_clock::time_point at;
    host::Rect bounds;
  };

  bool HardwareVideoAvailable() override { return true; }
  base::Result<void> StreamH264(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                const host::PacketFn& packet) override {
    return StreamH264Display(ctx, preset, {}, packet);
  }
  base::Result<void> StreamH264Display(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                       const host::Rect& bounds, const host::PacketFn& packet) override {
    EncoderRun run;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({preset, std::chrono::steady_clock::now(), bounds});
      run = script_.size() > 1 ? script_.front() : script_.back();
      if (script_.size() > 1) script_.pop_front();
    }
    if (ctx->done()) return base::fail(*ctx->err());
    ++running_;
    auto r = run(ctx, packet);
    --running_;
    return r;
  }
  protocol::VideoSource VideoSource() override {
    std::lock_guard lock(mu_);
    return source_;
  }

  void script(std::vector<EncoderRun> runs) {
    std::lock_guard lock(mu_);
    script_.assign(runs.begin(), runs.end());
  }
  void setSource(protocol::VideoSource s) {
    std::lock_guard lock(mu_);
    source_ = std::move(s);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int running() const { return running_.load(); }

 private:
  mutable std::mutex mu_;
  std::deque<EncoderRun> script_{failAtOnce(base::Error("H.264 encoders did not produce video"))};
  std::vector<Call> calls_;
  protocol::VideoSource source_{"Software H.264 (GDI capture)", "gdi", 1920, 1080};
  std::atomic<int> running_{0};
};

}  // namespace quillmar::testing
