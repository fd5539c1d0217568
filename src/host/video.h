#pragma once
// The H.264 video track: the encoder's RTP packets rewritten into one
// continuous stream, the bit rate fitted to the receiver's loss and the
// congestion controller's estimate, and the encoder restarted or given up as
// the session needs. When the video ends the JPEG stream takes over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "host/desktop.h"
#include "host/frames.h"
#include "host/session.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

namespace quillmar::host {

class Service;

// Whether the picture whose packets are being written arrived whole, so the
// controller may be told about it. Payloads as RFC 6184 packs H.264.
struct h264FrameProgress {
  std::uint32_t timestamp = 0;  // of the picture being followed
  std::uint16_t next = 0;       // the sequence number expected next
  bool started = false;
  bool complete = false;
  std::uint8_t fragment = 0;  // 0, or the open FU-A's NRI bits and type
  bool hasPicture = false;    // a coded slice (NAL types 1 to 5) was seen

  // True when packet, written with that result, ends a whole picture.
  bool forwarded(const rtc::RtpPacket& packet, const base::Result<void>& written);
  bool acceptPayload(std::span<const std::uint8_t> payload);
  // The units of a STAP-A, after its one-byte header.
  bool acceptAggregate(std::span<const std::uint8_t> rest);
};

// What the encoder is asked for: the quality's frame rate and its base bit
// rate, lowered by step eighths and capped at 80 % of the estimate (bit/s,
// 0 while unknown).
VideoPreset videoBandwidthPreset(std::string_view quality, int step, std::int64_t estimate);

// Whether a bit-rate change is worth restarting the encoder, asked once a
// tick: a drop of over a quarter at once (after a second of video), a rise of
// over a quarter only once it held for three ticks (after three seconds).
// restartCount is the run's count of such rises in a row.
bool shouldRestartForBitrate(std::optional<std::chrono::steady_clock::time_point> firstFrame,
                             std::chrono::steady_clock::time_point now, std::int64_t currentKbps,
                             std::int64_t wantedKbps, int& restartCount);

// The loss-driven bit-rate step (0 to 6), moved by one-second ticks of the
// receiver's fraction lost (in 256ths; -1 when no report came).
struct videoLossStep {
  int step = 0;
  int cleanTicks = 0;
  int lossyTicks = 0;

  void tick(std::int32_t loss);
};

// Maps each encoder run's RTP numbering onto the track's, so the track stays
// one stream without jumps backwards however often the encoder restarts.
class videoNumbering {
 public:
  videoNumbering(std::chrono::steady_clock::time_point videoStart, std::uint16_t lastSequence)
      : start_(videoStart), lastSequence_(lastSequence) {}

  // The next packet is the first of a new encoder run.
  void newRun() { firstPacket_ = true; }
  // Renumbers packet in place; now is when it goes out.
  void rewrite(rtc::RtpPacket& packet, std::chrono::steady_clock::time_point now);

  std::uint16_t lastSequence() const { return lastSequence_; }
  std::uint32_t lastTimestamp() const { return lastTimestamp_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint16_t lastSequence_;
  std::uint32_t lastTimestamp_ = 0;
  bool firstPacket_ = true;
  std::uint32_t baseTimestamp_ = 0;
  std::uint16_t baseSequence_ = 0;
  std::uint32_t timestampOffset_ = 0;
  std::uint16_t sequenceOffset_ = 0;
};

// One encoder run for selection: the whole primary screen, or the selected
// monitor. Blocks until the encoder stops; packet receives every RTP packet.
base::Result<void> streamRTCH264(Service& svc, const base::ContextPtr& run, session& s, hardwareVideo& desktop,
                                 localDisplayStream* display, const PacketFn& packet,
                                 const localDisplaySelection& selection, const VideoPreset& preset);

// Runs the session's video until it ends, then tells the controller why with
// "video_fallback" (unless the session itself ended). Every task it starts
// has finished when it returns. bandwidthEstimate gives the congestion
// controller's target in bit/s.
void rtcVideo(Service& svc, const base::ContextPtr& video, const std::shared_ptr<session>& s, hardwareVideo& desktop,
              localDisplayStream* display, rtc::VideoSender& track, qualityCell& quality,
              const std::function<std::int64_t()>& bandwidthEstimate, streamCounters& counters);

}  // namespace quillmar::host
