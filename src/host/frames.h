#pragma once
// The JPEG frame stream: screen captures cut into "MBF" chunks on the frames
// data channel, paced by the controller's "frame_ack" messages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/error.h"
#include "host/desktop.h"
#include "host/displays.h"
#include "host/session.h"
#include "rtc/data_channel.h"

namespace quillmar::host {

class Service;

// The session's current quality name, written by the control loop and read
// by the streams before every frame.
class qualityCell {
 public:
  std::string load() const {
    std::lock_guard lock(mu_);
    return name_;
  }
  void store(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
};

// Streaming statistics of one session; every field is updated with atomic
// additions (stores for h264TargetKbps) and read without a lock.
struct streamCounters {
  std::atomic<std::uint64_t> h264EncodedFrames{0};
  std::atomic<std::uint64_t> h264RTPFrames{0};
  std::atomic<std::uint64_t> jpegFrames{0};
  std::atomic<std::uint64_t> jpegCaptures{0};
  std::atomic<std::uint64_t> jpegCaptureTime{0};  // nanoseconds
  std::atomic<std::uint64_t> jpegAckWait{0};      // nanoseconds
  std::atomic<std::uint64_t> h264TargetKbps{0};
  std::atomic<std::uint64_t> h264Restarts{0};

  // The "stream" object of a "pong" reply; mode is the current quality name.
  nlohmann::json report(std::string_view mode) const;
};

// Chunk layout: a 16-byte header ("MBF1", frame, total length, offset, all
// big-endian uint32), or 20 bytes ("MBF2") with the display generation after
// them; header and payload together never exceed 16,384 bytes.
inline constexpr std::size_t maxChunkSize = 16384;
inline constexpr std::size_t chunkHeaderSize = 16;
inline constexpr std::size_t generationChunkHeaderSize = 20;

// Writes jpeg as chunks of frame, "MBF2" when generation is not 0. Stops at
// and returns the first refused chunk; an empty jpeg sends nothing.
base::Result<void> sendFrameChunks(rtc::DataChannel& frames, std::uint32_t frame, std::uint32_t generation,
                                   std::span<const std::uint8_t> jpeg);

// Sends one frame if it still belongs to the current selection (display may
// be null: no switching). false without an error: the frame was deliberately
// not sent and its number stays free.
base::Result<bool> sendRTCJPEG(Service& svc, session& s, rtc::DataChannel& frames, localDisplayStream* display,
                               std::uint32_t frame, std::span<const std::uint8_t> jpeg,
                               const localDisplaySelection& selection);

struct capturedFrame {
  Bytes jpeg{};  // empty: nothing to send this cycle
  localDisplaySelection selection{};
  std::optional<std::uint64_t> stamp{};  // the desktop's, when it can tell changes
  bool unchanged = false;                // still the picture `since` stamped
};

// One capture for the stream, under the service's capture lock: the selected
// monitor, or the whole primary screen before a selection (or without a
// display stream). A paused or vanished monitor gives no picture and no
// error. A failed capture of the current selection tells the controller and
// returns the error. With `since`, a desktop that can tell changes encodes
// nothing while its picture is still the one that stamp describes.
base::Result<capturedFrame> captureLocalFrame(Service& svc, session& s, localDisplayStream* display,
                                              const Preset& preset, std::optional<std::uint64_t> since = {});

// How long the stream waits; only tests change these.
struct FrameTimings {
  // A frame not acknowledged by then counts as lost: "saver", anything else.
  std::chrono::steady_clock::duration saverAckDeadline = std::chrono::milliseconds(350);
  std::chrono::steady_clock::duration ackDeadline = std::chrono::milliseconds(150);
};

// Streams the screen until the session ends; a capture or send failure
// cancels the session. acks receives the controller's "frame_ack" ids.
void rtcFrames(Service& svc, const std::shared_ptr<session>& s, const std::shared_ptr<rtc::DataChannel>& frames,
               qualityCell& quality, base::Chan<std::uint32_t>& acks, streamCounters& counters,
               localDisplayStream* display = nullptr, const FrameTimings& timings = {});

}  // namespace quillmar::host
