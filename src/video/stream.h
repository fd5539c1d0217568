#pragma once
// H.264 from an FFmpeg child process: each run sends RTP to a private
// loopback socket and every packet goes to the caller's callback. Backends
// are tried in plan order until one produces video; the one that did is
// remembered and tried first the next time.

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rtc/rtp.h"
#include "video/backends.h"

namespace quillmar::video {

// Receives one RTP packet, the callee's to keep; an error stops the stream.
// The same signature as the host's PacketFn.
using PacketFn = std::function<base::Result<void>(rtc::RtpPacket packet)>;

// Makes the plan for one call, given the encoder that worked last time.
using H264Plan =
    std::function<base::Result<std::vector<h264Backend>>(const VideoPreset& preset, std::string_view preferredEncoder)>;

// How long a backend may take to send its first packet.
inline constexpr std::chrono::milliseconds h264StartLimit{1250};

inline constexpr std::size_t maxRTPPacket = 1200;
inline constexpr int rtpReceiveBuffer = 2097152;

// The backend that most recently started producing video in this process;
// each desktop adapter owns one.
class RememberedVideoSource {
 public:
  VideoSource load() const {
    std::lock_guard lock(videoMu);
    return videoSource;
  }
  void store(VideoSource source) {
    std::lock_guard lock(videoMu);
    videoSource = std::move(source);
  }

 private:
  mutable std::mutex videoMu;
  VideoSource videoSource;
};

// One FFmpeg run of `backend` with the FFmpeg at `ffmpeg`, until FFmpeg
// exits (no error for a clean exit), `write` fails (its error), or ctx ends
// (ctx's error). FFmpeg never outlives the call.
base::Result<void> runH264(const base::ContextPtr& ctx, const h264Backend& backend, const std::string& ffmpeg,
                           const VideoPreset& preset, const PacketFn& write);

// Tries the backends in order, each with h264StartLimit to produce its first
// packet. The first one that does is stored in `remembered`, and its run is
// the stream: its end is returned and no other backend is tried.
base::Result<void> streamWithH264Backends(const base::ContextPtr& ctx, std::span<const h264Backend> backends,
                                          const std::string& ffmpeg, const VideoPreset& preset,
                                          RememberedVideoSource& remembered, const PacketFn& write);

// The whole of one H.264 stream: `ffmpeg` is what encoderPath() found (empty
// when none), and `plan` the platform's backends for the rectangle.
base::Result<void> streamH264(const base::ContextPtr& ctx, const std::string& ffmpeg, const H264Plan& plan,
                              const VideoPreset& preset, RememberedVideoSource& remembered, const PacketFn& write);

}  // namespace quillmar::video
