#include "host/frames.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timer.h"
#include "host/service.h"
#include "protocol/identifiers.h"

namespace quillmar::host {

namespace {

using Clock = std::chrono::steady_clock;

// Together the unacknowledged frames stay below this, so one large picture
// cannot queue a second one behind it on a slow link.
constexpr std::int64_t maxInFlightBytes = 524288;
// A send buffer fuller than this means the network is behind: capture later.
constexpr std::size_t congestedBytes = 131072;
constexpr auto congestionWait = std::chrono::milliseconds(20);
// Larger pictures are not sent; the next one is encoded at a lower quality.
constexpr std::size_t maxFrameBytes = 2097152;
constexpr int maxPenalty = 3;
constexpr int qualityStepPerPenalty = 3;
constexpr int acksPerRecovery = 60;
// On a still screen no acknowledgements come to lift a lowered quality, so
// after this long with the last picture shown it goes up one step.
constexpr auto stillRecovery = std::chrono::seconds(1);

constexpr std::string_view captureUnavailableText =
    "Screen capture unavailable. Unlock your desktop or restart Quillmar.";

std::uint64_t nanosecondsSince(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
                       : 0;
}

void putUint32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

Preset presetFor(const std::string& name) {
  if (name == "smooth" || name == "fast") {
    if (auto p = protocol::qualityPreset(name)) return *p;
  }
  return protocol::qualityPreset("saver").value_or(Preset{10, 1920, 92});
}

struct pendingFrame {
  std::uint32_t id = 0;
  std::int64_t size = 0;
  Clock::time_point deadline;
};

// One call of rtcFrames: the only owner of the pending list and the numbers.
class jpegStream {
 public:
  jpegStream(Service& svc, const std::shared_ptr<session>& s, const std::shared_ptr<rtc::DataChannel>& frames,
             qualityCell& quality, base::Chan<std::uint32_t>& acks, streamCounters& counters,
             localDisplayStream* display, const FrameTimings& timings)
      : svc_(svc),
        s_(s),
        frames_(frames),
        quality_(quality),
        acks_(acks),
        counters_(counters),
        display_(display),
        timings_(timings) {}

  void run();

 private:
  // Waits for an acknowledgement or for the oldest frame's deadline; false
  // when the session ended meanwhile.
  bool waitForAck();
  void raisePenalty() { penalty_ = std::min(penalty_ + 1, maxPenalty); }

  Service& svc_;
  const std::shared_ptr<session>& s_;
  const std::shared_ptr<rtc::DataChannel>& frames_;
  qualityCell& quality_;
  base::Chan<std::uint32_t>& acks_;
  streamCounters& counters_;
  localDisplayStream* display_;
  const FrameTimings& timings_;

  std::deque<pendingFrame> pending_;
  std::uint32_t lastSent_ = 0;
  int penalty_ = 0;
  int timelyAcks_ = 0;
  localDisplaySelection selection_;  // the one the pending frames belong to
  bool acksClosed_ = false;
  // The picture the controller is sure to get (sent, and not lost since) and
  // how it was encoded: while both hold, nothing new is captured or sent.
  std::optional<std::uint64_t> shown_;
  Preset shownPreset_;
  Clock::time_point lastRaise_;  // the last frame sent, or the last step up while still
};

bool jpegStream::waitForAck() {
  const auto start = Clock::now();
  std::optional<std::uint32_t> ack;
  // An acknowledgement already queued wins over a deadline that passed while
  // we were capturing: the controller did answer in time.
  std::vector<base::SelectCase> cases;
  cases.push_back(base::doneCase(s_->ctx));
  if (!acksClosed_) cases.push_back(base::recvCase(acks_, ack));
  cases.push_back(base::deadlineCase(pending_.front().deadline));
  const auto which = base::select(std::move(cases));
  if (which == 0) return false;

  const bool acked = !acksClosed_ && which == 1;
  if (acked && !ack) {
    // Nobody will acknowledge any more; only deadlines move the stream now.
    acksClosed_ = true;
    return true;
  }
  if (acked) {
    const std::uint32_t n = *ack;
    if (n >= pending_.front().id && n <= lastSent_) {
      while (!pending_.empty() && pending_.front().id <= n) pending_.pop_front();
      if (++timelyAcks_ == acksPerRecovery) {
        penalty_ = std::max(penalty_ - 1, 0);
        timelyAcks_ = 0;
      }
    }
  } else {
    pending_.pop_front();
    raisePenalty();
    timelyAcks_ = 0;
    shown_.reset();
  }
  counters_.jpegAckWait.fetch_add(nanosecondsSince(start), std::memory_order_relaxed);
  return true;
}

void jpegStream::run() {
  session& s = *s_;
  while (svc_.isActive(s)) {
    // Frames of a selection that was left will never be acknowledged as
    // this one's: forget them.
    if (display_) {
      localDisplaySelection current;
      {
        std::lock_guard lock(s.write);
        current = display_->selection;
      }
      if (current != selection_) {
        pending_.clear();
        selection_ = std::move(current);
        shown_.reset();
      }
    }

    // Frames past their deadline are settled now even with room to send:
    // on a still screen nothing else would notice that one was lost.
    if (!pending_.empty() && pending_.front().deadline <= Clock::now()) {
      if (!waitForAck()) return;
      continue;
    }

    const std::string name = quality_.load();
    const bool saver = name == "saver";
    const std::size_t allowed = saver ? 1 : 2;
    const auto ackDeadline = saver ? timings_.saverAckDeadline : timings_.ackDeadline;

    if (pending_.size() >= allowed || (!pending_.empty() && pending_.front().size >= maxInFlightBytes)) {
      if (!waitForAck()) return;
      continue;
    }

    const auto cycleStart = Clock::now();
    Preset preset = presetFor(name);
    preset.Quality -= qualityStepPerPenalty * penalty_;

    if (frames_->bufferedAmount() > congestedBytes) {
      if (s.ctx->waitFor(congestionWait)) return;
      continue;
    }

    // The frame rate does not change a picture; its size and quality do.
    const bool sameEncoding = shownPreset_.Width == preset.Width && shownPreset_.Quality == preset.Quality;
    const auto since = shown_ && sameEncoding ? shown_ : std::nullopt;
    auto captured = captureLocalFrame(svc_, s, display_, preset, since);
    if (!captured || !captured->jpeg.empty()) {
      counters_.jpegCaptures.fetch_add(1, std::memory_order_relaxed);
      counters_.jpegCaptureTime.fetch_add(nanosecondsSince(cycleStart), std::memory_order_relaxed);
    }
    if (!captured) {
      s.cancel();
      return;
    }
    if (!svc_.isActive(s)) return;
    if (captured->unchanged && penalty_ > 0 && pending_.empty() && Clock::now() - lastRaise_ >= stillRecovery) {
      --penalty_;
      timelyAcks_ = 0;
      lastRaise_ = Clock::now();
    }

    const Bytes& jpeg = captured->jpeg;
    if (!jpeg.empty() && captured->selection != selection_) {
      pending_.clear();
      selection_ = captured->selection;
      shown_.reset();
    }

    if (jpeg.size() > maxFrameBytes) {
      raisePenalty();
      shown_.reset();
    } else if (!jpeg.empty()) {
      const auto size = static_cast<std::int64_t>(jpeg.size());
      while (!pending_.empty() && pending_.front().size + size > maxInFlightBytes) {
        if (!waitForAck()) return;
      }
      const std::uint32_t id = lastSent_ + 1;
      auto sent = sendRTCJPEG(svc_, s, *frames_, display_, id, jpeg, captured->selection);
      if (!sent) {
        s.cancel();
        return;
      }
      // A frame that was not sent leaves its number to the next one.
      if (*sent) {
        lastSent_ = id;
        counters_.jpegFrames.fetch_add(1, std::memory_order_relaxed);
        pending_.push_back({id, size, base::deadlineAfter(ackDeadline)});
        shown_ = captured->stamp;
        shownPreset_ = preset;
        lastRaise_ = Clock::now();
      } else {
        shown_.reset();
      }
    }

    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                          std::max<std::int64_t>(preset.FPS, 1);
    if (s.ctx->waitUntil(cycleStart + interval)) return;
  }
}

}  // namespace

nlohmann::json streamCounters::report(std::string_view mode) const {
  constexpr std::uint64_t nsPerMs = 1000000;
  const auto rtpFrames = h264RTPFrames.load();
  return {
      {"mode", mode},
      {"h264_frames", rtpFrames},
      {"jpeg_frames", jpegFrames.load()},
      {"h264_encoded_frames", h264EncodedFrames.load()},
      {"h264_rtp_frames", rtpFrames},
      {"jpeg_captures", jpegCaptures.load()},
      {"jpeg_capture_ms", jpegCaptureTime.load() / nsPerMs},
      {"jpeg_ack_wait_ms", jpegAckWait.load() / nsPerMs},
      {"h264_target_kbps", h264TargetKbps.load()},
      {"h264_restarts", h264Restarts.load()},
  };
}

base::Result<void> sendFrameChunks(rtc::DataChannel& frames, std::uint32_t frame, std::uint32_t generation,
                                   std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() > std::numeric_limits<std::uint32_t>::max()) return base::fail("frame too large");
  const std::size_t header = generation == 0 ? chunkHeaderSize : generationChunkHeaderSize;
  const std::size_t limit = maxChunkSize - header;
  const auto total = static_cast<std::uint32_t>(jpeg.size());

  std::array<std::uint8_t, maxChunkSize> chunk;
  chunk[0] = 'M';
  chunk[1] = 'B';
  chunk[2] = 'F';
  chunk[3] = generation == 0 ? '1' : '2';
  putUint32(&chunk[4], frame);
  putUint32(&chunk[8], total);
  if (generation != 0) putUint32(&chunk[16], generation);

  for (std::size_t offset = 0; offset < jpeg.size(); offset += limit) {
    const std::size_t n = std::min(limit, jpeg.size() - offset);
    putUint32(&chunk[12], static_cast<std::uint32_t>(offset));
    std::copy_n(jpeg.begin() + static_cast<std::ptrdiff_t>(offset), n, chunk.begin() + static_cast<std::ptrdiff_t>(header));
    if (auto r = frames.sendBinary(std::span<const std::uint8_t>(chunk.data(), header + n)); !r) return r;
  }
  return {};
}

base::Result<bool> sendRTCJPEG(Service& svc, session& s, rtc::DataChannel& frames, localDisplayStream* display,
                               std::uint32_t frame, std::span<const std::uint8_t> jpeg,
                               const localDisplaySelection& selection) {
  if (!display) {
    if (!svc.isActive(s)) return base::fail(base::canceledError());
    if (auto r = sendFrameChunks(frames, frame, 0, jpeg); !r) return base::fail(r.error());
    return true;
  }
  if (selection.generation != 0 && !monitorInPlace(*display, selection)) {
    auto paused = pauseLocalDisplay(svc, s, *display, selection);
    if (!paused) return base::fail(paused.error());
    return false;
  }
  // The check and the chunks under one hold of write: a switch never falls
  // between them, nor between two chunks of a frame.
  std::lock_guard lock(s.write);
  if (!selectionCurrent(display, s, selection)) return false;
  if (!svc.isActive(s)) return base::fail(base::canceledError());
  if (auto r = sendFrameChunks(frames, frame, selection.generation, jpeg); !r) return base::fail(r.error());
  if (selection.generation != 0) display->frameSent = true;
  return true;
}

base::Result<capturedFrame> captureLocalFrame(Service& svc, session& s, localDisplayStream* display,
                                              const Preset& preset, std::optional<std::uint64_t> since) {
  localDisplaySelection selection;
  bool mapped = true;
  if (display) {
    std::lock_guard lock(s.write);
    selection = display->selection;
    mapped = selectionCurrent(display, s, selection);
  }
  const bool selected = selection.generation != 0;
  if (selected) {
    if (selection.bounds.empty()) return capturedFrame{.selection = selection};
    if (!mapped || !monitorInPlace(*display, selection)) {
      auto paused = pauseLocalDisplay(svc, s, *display, selection);
      if (!paused) return base::fail(paused.error());
      return capturedFrame{.selection = selection};
    }
  }

  base::Result<Bytes> jpeg;
  std::optional<std::uint64_t> stamp;
  {
    // Captures of all sessions take turns; the write lock is not held here,
    // so a slow capture never delays the session's control messages.
    std::lock_guard lock(svc.capture);
    auto* aware = selected ? dynamic_cast<changeAwareDesktop*>(&display->desktop)
                           : dynamic_cast<changeAwareDesktop*>(&svc.desktop());
    if (aware) {
      auto shot = aware->FrameIfChanged(s.ctx, preset, selected ? std::optional(selection.bounds) : std::nullopt, since);
      if (shot) {
        stamp = shot->stamp;
        if (shot->jpeg.empty() && stamp && stamp == since) return capturedFrame{.selection = selection, .stamp = stamp, .unchanged = true};
        jpeg = std::move(shot->jpeg);
      } else {
        jpeg = base::fail(shot.error());
      }
    } else {
      jpeg = selected ? display->desktop.FrameInBounds(s.ctx, preset, selection.bounds)
                      : svc.desktop().Frame(s.ctx, preset);
    }
  }
  // The monitor may have moved while it was being captured: that picture
  // shows something else now.
  if (selected && !monitorInPlace(*display, selection)) {
    auto paused = pauseLocalDisplay(svc, s, *display, selection);
    if (!paused) return base::fail(paused.error());
    return capturedFrame{.selection = selection};
  }
  if (jpeg) return capturedFrame{.jpeg = std::move(*jpeg), .selection = selection, .stamp = stamp};

  std::lock_guard lock(s.write);
  if (!svc.isActive(s)) return base::fail(base::canceledError());
  // A failure of a selection that has been left meanwhile is not this one's.
  if (!selectionCurrent(display, s, selection)) return capturedFrame{.selection = selection};
  (void)svc.sendLocked(s, textMessage, {{"type", "error"}, {"message", captureUnavailableText}});
  return base::fail(jpeg.error());
}

void rtcFrames(Service& svc, const std::shared_ptr<session>& s, const std::shared_ptr<rtc::DataChannel>& frames,
               qualityCell& quality, base::Chan<std::uint32_t>& acks, streamCounters& counters,
               localDisplayStream* display, const FrameTimings& timings) {
  if (!s || !frames) return;
  jpegStream(svc, s, frames, quality, acks, counters, display, timings).run();
}

}  // namespace quillmar::host
