/*
 * Streams a session's screen as H.264 over an RTP track, one encoder run after another. rtcVideo
 * starts a thread that reads RTCP into feedbackCells, then hands control to videoStream::run,
 * which repeats runOnce until a run ends for good. Each runOnce starts an encoder thread (encode,
 * then streamRTCH264) whose every packet passes through rewrite: videoNumbering renumbers it, and
 * h264FrameProgress decides whether a whole picture went out. Meanwhile runOnce waits on the
 * video's end, the first picture, the encoder's result, a selection change, the first-picture
 * deadline and one-second ticks that adjust the bit rate. When the video stops, rtcVideo sends the
 * controller a video_fallback message with the reason.
 */
#include "host/video.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/random.h"
#include "base/select.h"
#include "host/displays.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "rtc/rtcp.h"

namespace quillmar::host {

namespace {

using Clock = std::chrono::steady_clock;

// A run that has not written a whole picture by then is given up.
constexpr auto firstFrameLimit = std::chrono::seconds(7);
// Once a second the ticker checks the display, folds in the latest loss report and decides whether
// to restart the encoder with new settings.
constexpr auto tickInterval = std::chrono::seconds(1);
// A new encoder starts with a key frame; asking for one sooner after a
// start would only restart it again.
constexpr auto keyFrameWait = std::chrono::seconds(5);

// The loss step lowers the base bit rate by eighths: step 6 leaves 2/8, so a 12000 kbit/s base
// becomes 3000.
constexpr int maxStep = 6;
// Fraction-lost values are in 256ths, as RTCP reports them: 16 is 6.25 % and 4 about 1.6 %. A tick
// between the two resets both counters.
constexpr std::int32_t lossyFraction = 16;  // of 256
constexpr std::int32_t cleanFraction = 4;
// Three lossy ticks in a row raise the step by one, and ten clean ticks in a row lower it, so the
// bit rate falls fast and recovers slowly.
constexpr int lossyTicksPerStep = 3;
constexpr int cleanTicksPerStep = 10;
// The estimate cap never goes below this, so a tiny estimate still leaves a usable stream.
constexpr std::int64_t minCapKbps = 250;

// runOnce compares errors against this text to tell an unavailable display from other failures, so
// every path that means this must fail with exactly this text.
constexpr const char* displayUnavailableText = "selected display is unavailable for H.264 capture";

// NAL and FU header bits as RFC 6184 lays them out: the forbidden-zero bit, the STAP-A and FU-A
// payload types, and the FU header's start and end flags.
constexpr std::uint8_t forbiddenBit = 0x80;
constexpr std::uint8_t stapA = 24;
constexpr std::uint8_t fuA = 28;
constexpr std::uint8_t fuStart = 0x80;
constexpr std::uint8_t fuEnd = 0x40;

// The low five bits of a NAL header. Types 1 to 5 are coded slices, 1 to 23 are single NAL units,
// and 24 and above are packetization types.
std::uint8_t nalType(std::uint8_t b) { return b & 0x1f; }
bool isSlice(std::uint8_t type) { return type >= 1 && type <= 5; }
bool isSingleUnit(std::uint8_t type) { return type >= 1 && type <= 23; }

// What the RTCP reader hands the ticker.
struct feedbackCells {
  std::atomic<std::int32_t> loss{-1};
  std::atomic<bool> keyFrame{false};
};

// Runs on its own thread until readRTCP returns no packet. The cells keep only the latest value: a
// newer report overwrites one the ticker has not taken yet, and a key-frame request stays set
// until runOnce clears or takes it.
void readFeedback(rtc::VideoSender& track, std::uint32_t ssrc, const base::ContextPtr& ctx, feedbackCells& cells) {
  for (;;) {
    auto packet = track.readRTCP(ctx);
    if (!packet) return;
    // A malformed compound says nothing about the ones after it.
    auto summary = rtc::parseRtcp(*packet, ssrc);
    if (!summary) continue;
    if (summary->keyFrameRequest()) cells.keyFrame.store(true);
    // Only the first report block's fraction lost is kept. The ticker swaps it back to -1, so a
    // tick without a new report leaves the step alone.
    if (!summary->reports.empty()) cells.loss.store(summary->reports[0].fractionLost);
  }
}

// The track's numbering starts at a random value from 1 to 32767: the bytes 0x12 0x34 give 4660 %
// 32767 + 1 = 4661. This value seeds videoNumbering's last sequence, so the first run's packets
// start one past it.
std::uint16_t firstSequenceNumber() {
  std::array<std::uint8_t, 2> b{};
  base::secureRandom(b);
  return static_cast<std::uint16_t>((b[0] << 8 | b[1]) % 32767 + 1);
}

// The backend is sent only for the two listed names, and the requested size only within 1 to 1920
// by 1 to 1080; other values are left out rather than reported.
nlohmann::json videoInfo(const VideoSource& source) {
  nlohmann::json m = {{"type", "video_info"}, {"encoder", source.Encoder}};
  if (source.CaptureBackend == "dxgi" || source.CaptureBackend == "gdi") m["capture_backend"] = source.CaptureBackend;
  if (source.RequestedWidth >= 1 && source.RequestedWidth <= 1920 && source.RequestedHeight >= 1 &&
      source.RequestedHeight <= 1080) {
    m["requested_width"] = source.RequestedWidth;
    m["requested_height"] = source.RequestedHeight;
  }
  return m;
}

// The session's video: what outlives one encoder run.
class videoStream {
 public:
  // Keeps references to everything it is given, including video, s and bandwidth, so each must
  // outlive the stream; rtcVideo creates it on its own stack. The numbering clock starts at
  // construction.
  videoStream(Service& svc, const base::ContextPtr& video, const std::shared_ptr<session>& s, hardwareVideo& desktop,
              localDisplayStream* display, rtc::VideoSender& track, qualityCell& quality,
              const std::function<std::int64_t()>& bandwidth, streamCounters& counters)
      : svc_(svc),
        video_(video),
        s_(s),
        desktop_(desktop),
        display_(display),
        track_(track),
        quality_(quality),
        bandwidth_(bandwidth),
        counters_(counters),
        numbering_(Clock::now(), firstSequenceNumber()) {}

  // The reader thread writes these cells while runOnce reads and clears them; both sides use only
  // atomic operations.
  feedbackCells& cells() { return cells_; }
  // Encoder runs until the video ends; returns the reason to tell.
  std::string run();

 private:
  // One encoder run's state, shared by reference between runOnce and the encoder thread. This is
  // why runOnce joins that thread before r goes out of scope.
  struct encoderRun {
    videoSelection selection;
    VideoPreset preset;
    base::ContextPtr ctx;
    // The capacity of one means the encoder thread's single trySend always finds room.
    base::Chan<base::Result<void>> result{1};
    base::Chan<bool> firstFrame{1};  // closed at the run's first whole picture written
    h264FrameProgress progress;        // the encoder task's alone
  };
  enum class runEnd { stop, restart };

  // Without an estimate function this is 0, which videoBandwidthPreset treats as unknown and does
  // not cap.
  std::int64_t estimate() const { return bandwidth_ ? bandwidth_() : 0; }
  runEnd runOnce(std::string& reason);
  base::Result<void> encode(encoderRun& r);
  base::Result<void> rewrite(encoderRun& r, rtc::RtpPacket& packet);

  Service& svc_;
  const base::ContextPtr& video_;
  const std::shared_ptr<session>& s_;
  hardwareVideo& desktop_;
  localDisplayStream* display_;
  rtc::VideoSender& track_;
  qualityCell& quality_;
  const std::function<std::int64_t()>& bandwidth_;
  streamCounters& counters_;

  feedbackCells cells_;
  videoLossStep loss_;
  // Used by one run's encoder task at a time: a run starts only after the
  // previous one delivered its result.
  videoNumbering numbering_;
};

// Called on the encoder thread for every packet the encoder produces. A failure returned here goes
// back to the encoder through the packet callback.
base::Result<void> videoStream::rewrite(encoderRun& r, rtc::RtpPacket& packet) {
  session& s = *s_;
  // With a display stream the selection check, the write and the picture's
  // announcement happen under one hold of write, so a switch cannot fall
  // between them.
  std::unique_lock<std::mutex> lock;
  if (display_) {
    lock = std::unique_lock(s.write);
    if (!h264SelectionAvailable(display_, s, r.selection.selection)) return base::fail(displayUnavailableText);
  }
  // Checked for every packet, so a canceled run or an ended session stops writing at the next
  // packet rather than when the encoder notices.
  if (r.ctx->done() || !svc_.isActive(s)) return base::fail(base::canceledError());

  // Renumbering comes before the write so the track sees one continuous sequence. The two counters
  // compare the frames the encoder finished with the frames the track accepted.
  numbering_.rewrite(packet, Clock::now());
  const bool marker = packet.marker();
  if (marker) counters_.h264EncodedFrames.fetch_add(1, std::memory_order_relaxed);
  auto written = track_.writeRTP(packet.bytes());
  if (written && marker) counters_.h264RTPFrames.fetch_add(1, std::memory_order_relaxed);
  // Until the controller acknowledges one, every whole picture of a selected
  // monitor is named to it, so it can say which one it has shown.
  const auto generation = r.selection.selection.generation;
  if (display_ && display_->videoSwitch && generation != 0) {
    // Every packet goes through the tracker, including a failed write, so its expected sequence
    // stays in step; a failed write marks the picture incomplete.
    const bool whole = r.progress.forwarded(packet, written);
    if (whole && !display_->frameAcknowledged) {
      return announceVideoFrame(svc_, *display_, s, generation, packet.timestamp());
    }
  }
  return written;
}

// Runs on the encoder thread for one run. newRun makes the next packet the base of a new mapping,
// so this run's packets continue after the previous run's.
base::Result<void> videoStream::encode(encoderRun& r) {
  numbering_.newRun();
  bool firstFrame = false;
  const PacketFn packet = [&](rtc::RtpPacket p) -> base::Result<void> {
    auto written = rewrite(r, p);
    // The first written packet that ends a picture reports the video source once and closes
    // firstFrame, which runOnce takes as the start of the run's video.
    if (written && p.marker() && !firstFrame) {
      firstFrame = true;
      // Without the write lock, which the rewriter has let go by now.
      if (auto* reporter = dynamic_cast<videoSourceReporter*>(&desktop_))
        (void)svc_.send(*s_, textMessage, videoInfo(reporter->VideoSource()));
      r.firstFrame.close();
    }
    return written;
  };
  return streamRTCH264(svc_, r.ctx, *s_, desktop_, display_, packet, r.selection.selection, r.preset);
}

// Starts one encoder run and waits on its events until the run must stop or restart. Every branch
// that sets end also writes reason.
videoStream::runEnd videoStream::runOnce(std::string& reason) {
  encoderRun r;
  r.selection = h264Selection(display_, *s_);
  const auto runStart = Clock::now();
  // A key-frame request left over from the previous run is dropped, since the new encoder starts
  // with a key frame anyway.
  cells_.keyFrame.store(false);
  // The preset is fixed for the run; the ticker compares later wishes against r.preset to decide
  // on a restart.
  r.preset = videoBandwidthPreset(quality_.load(), loss_.step, estimate());
  counters_.h264TargetKbps.store(static_cast<std::uint64_t>(r.preset.Kbps), std::memory_order_relaxed);

  base::CancelFn cancelRun;
  // The run's context is a child of the video's, so ending the video cancels the encoder too,
  // while cancelRun stops only this run.
  std::tie(r.ctx, cancelRun) = base::withCancel(video_);
  std::thread encoder([this, &r] { (void)r.result.trySend(encode(r)); });

  // The first-picture deadline counts from the run's start. Once a picture has arrived, neither
  // the deadline nor firstFrame is waited on again.
  const auto giveUpAt = Clock::now() + firstFrameLimit;
  auto nextTick = Clock::now() + tickInterval;
  std::optional<Clock::time_point> firstFrameTime;
  bool resultTaken = false;
  // Counts consecutive bit-rate rises within this run only, so every restart begins again at zero.
  int restartCount = 0;
  std::optional<runEnd> end;

  enum class event { videoEnded, firstFrame, result, selectionChanged, timeout, tick };
  while (!end) {
    // Declared fresh on each pass because the select cases write into them by reference.
    std::optional<bool> signal, changed;
    std::optional<base::Result<void>> result;
    std::vector<base::SelectCase> cases;
    std::vector<event> events;
    // The order is the priority: the controller's fallback wins over the
    // encoder's reaction to it, and a picture that came with the encoder's
    // result still counts as the run's first frame.
    cases.push_back(base::doneCase(video_));
    events.push_back(event::videoEnded);
    if (!firstFrameTime) {
      cases.push_back(base::recvCase(r.firstFrame, signal));
      events.push_back(event::firstFrame);
    }
    cases.push_back(base::recvCase(r.result, result));
    events.push_back(event::result);
    if (r.selection.changed) {
      cases.push_back(base::recvCase(*r.selection.changed, changed));
      events.push_back(event::selectionChanged);
    }
    if (!firstFrameTime) {
      cases.push_back(base::deadlineCase(giveUpAt));
      events.push_back(event::timeout);
    }
    cases.push_back(base::deadlineCase(nextTick));
    events.push_back(event::tick);

    // select returns the index of the ready case, and events, built in the same order, maps that
    // index back to the event.
    switch (events[base::select(std::move(cases))]) {
      case event::videoEnded:
        reason = "browser_playback";
        end = runEnd::stop;
        break;
      case event::firstFrame:
        firstFrameTime = Clock::now();
        break;
      case event::result: {
        resultTaken = true;
        // The encoder may close firstFrame and deliver its result before select sees the close; a
        // closed channel still counts as the first picture.
        if (!firstFrameTime && r.firstFrame.closed()) firstFrameTime = Clock::now();
        const auto& e = *result;
        // Results are sorted in this order: an unavailable display; a deadline error before any
        // picture, which is a timeout; a run with a picture, or any RTP frame in this video (the
        // counter is not reset per run), which is stopped; anything else is unavailable. Every
        // result ends the video, and none of them restarts it.
        if (!e && e.error().text() == displayUnavailableText) {
          reason = "encoder_unavailable";
        } else if (!firstFrameTime && !e && e.error().is(base::ErrorKind::deadline_exceeded)) {
          reason = "encoder_timeout";
        } else if (firstFrameTime || counters_.h264RTPFrames.load() != 0) {
          reason = "encoder_stopped";
        } else {
          reason = "encoder_unavailable";
        }
        end = runEnd::stop;
        break;
      }
      // A new display selection restarts the encoder for the new monitor.
      case event::selectionChanged:
        reason = "encoder_stopped";
        end = runEnd::restart;
        break;
      case event::timeout:
        reason = "encoder_timeout";
        end = runEnd::stop;
        break;
      case event::tick: {
        const auto t = Clock::now();
        // Missed ticks are dropped, not made up for.
        nextTick += tickInterval;
        if (nextTick <= t) nextTick = t + tickInterval;
        // The display can become unavailable with no encoder error. This check holds write, as
        // rewrite does, and ends the video within a second.
        if (display_) {
          std::lock_guard lock(s_->write);
          if (!h264SelectionAvailable(display_, *s_, r.selection.selection)) {
            reason = "encoder_unavailable";
            end = runEnd::stop;
            // break leaves only the switch; because end is set, the while loop ends and the
            // bit-rate checks below are skipped.
            break;
          }
        }
        // exchange hands the loss report to the step and leaves -1, so the next tick without a
        // report changes nothing.
        loss_.tick(cells_.loss.exchange(-1));
        // A key-frame request waits until the run has shown its first
        // picture for a while; until then it stays for a later tick.
        const bool keyFrame = firstFrameTime && t - runStart >= keyFrameWait && cells_.keyFrame.exchange(false);
        // A restart follows a key-frame request, a change of frame rate, or a large enough
        // bit-rate change. For example, a 6000 kbit/s run that wants 4000 restarts after its first
        // second of video, since 4000 < 4500.
        const auto wanted = videoBandwidthPreset(quality_.load(), loss_.step, estimate());
        if (keyFrame || wanted.FPS != r.preset.FPS ||
            shouldRestartForBitrate(firstFrameTime, t, r.preset.Kbps, wanted.Kbps, restartCount)) {
          reason = "encoder_stopped";
          end = runEnd::restart;
        }
        break;
      }
    }
  }

  // Cancel first so the encoder stops. Then wait for its result unless select already took it, and
  // join before r, which the thread uses, is destroyed.
  cancelRun();
  if (!resultTaken) (void)r.result.recv(base::background());
  encoder.join();
  return *end;
}

// Repeats runs until one stops for good or the video ends; a restart after the video has ended is
// not counted. If no run set a reason, the result is encoder_stopped.
std::string videoStream::run() {
  std::string reason = "encoder_stopped";
  while (!video_->done()) {
    if (runOnce(reason) == runEnd::stop) break;
    if (!video_->done()) counters_.h264Restarts.fetch_add(1, std::memory_order_relaxed);
  }
  return reason;
}

}  // namespace

// Follows one picture (one RTP timestamp) at a time. A new timestamp starts afresh, and that
// picture can be whole only if its first packet directly follows the last one seen. Example:
// packets 10, 11 and 12 (marker) of one timestamp, all written and carrying a slice, return true
// on 12. If 11 is missing, 12 finds next at 11 and returns false.
bool h264FrameProgress::forwarded(const rtc::RtpPacket& packet, const base::Result<void>& written) {
  const std::uint16_t sequence = packet.sequenceNumber();
  if (!started || packet.timestamp() != timestamp) {
    const bool follows = !started || sequence == next;
    *this = {};
    timestamp = packet.timestamp();
    next = sequence;
    started = true;
    complete = follows;
  }
  // The payload is looked at even in a broken picture: the fields it keeps
  // are reset with the next picture anyway.
  const bool accepted = acceptPayload(packet.payload());
  complete = complete && written.has_value() && sequence == next && accepted;
  next = static_cast<std::uint16_t>(sequence + 1);
  if (!packet.marker()) return false;
  const bool whole = complete && fragment == 0 && hasPicture;
  // After the marker the picture is settled: later packets with the same timestamp cannot make it
  // whole again.
  complete = false;
  return whole;
}

// Checks one payload against RFC 6184's single-unit, STAP-A and FU-A forms and tracks the FU-A
// being assembled. It returns false for anything malformed, out of order, or of a type not handled
// here, such as the other aggregation types.
bool h264FrameProgress::acceptPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2 || (payload[0] & forbiddenBit) != 0) return false;
  const std::uint8_t type = nalType(payload[0]);
  if (type == fuA) {
    if (payload.size() < 3) return false;
    const std::uint8_t header = payload[1];
    const std::uint8_t unitType = nalType(header);
    if (!isSingleUnit(unitType)) return false;
    // An FU-A unit is identified by the NRI bits of its indicator and the type in its header, and
    // every continuation must match the start.
    const auto unit = static_cast<std::uint8_t>((payload[0] & 0x60) | unitType);
    if (header & fuStart) {
      // A start while a fragment is open, or a start that is also an end, is rejected. fragment 0
      // means none is open, which works because a single unit's type is never 0.
      if (fragment != 0 || (header & fuEnd)) return false;
    } else if (fragment != unit) {
      return false;
    }
    if (header & fuEnd) {
      fragment = 0;
      if (isSlice(unitType)) hasPicture = true;
    } else {
      fragment = unit;
    }
    return true;
  }
  // Any other unit arriving while an FU-A is open breaks the picture.
  if (fragment != 0) return false;
  if (type == stapA) return acceptAggregate(payload.subspan(1));
  if (isSlice(type)) hasPicture = true;
  return isSingleUnit(type);
}

// Each unit is a two-byte big-endian size followed by that many bytes; for example, 00 03 65 xx xx
// holds one 3-byte slice. A unit must be at least 2 bytes, and leftover bytes, such as a single
// stray byte, make the whole aggregate invalid.
bool h264FrameProgress::acceptAggregate(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return false;
  while (rest.size() >= 2) {
    const std::size_t size = static_cast<std::size_t>(rest[0] << 8 | rest[1]);
    rest = rest.subspan(2);
    if (size < 2 || size > rest.size()) return false;
    const std::uint8_t first = rest[0];
    if ((first & forbiddenBit) != 0 || !isSingleUnit(nalType(first))) return false;
    if (isSlice(nalType(first))) hasPicture = true;
    rest = rest.subspan(size);
  }
  return rest.empty();
}

// Unknown qualities fall back to saver, and a name missing from the presets leaves fps at 0 with
// the 6000 base. Example: a 30 fps quality at step 2 with an estimate of 5,000,000 bit/s gives
// 12000 × 6 / 8 = 9000, capped at 5000000 / 1250 = 4000 kbit/s.
VideoPreset videoBandwidthPreset(std::string_view quality, int step, std::int64_t estimate) {
  const std::string_view name = quality == "smooth" || quality == "fast" ? quality : "saver";
  std::int64_t fps = 0;
  for (const auto& p : protocol::qualityPresets)
    if (p.name == name) fps = p.preset.FPS;
  const std::int64_t base = fps == 30 ? 12000 : fps == 60 ? 20000 : 6000;
  std::int64_t target = base * (8 - std::clamp(step, 0, maxStep)) / 8;
  if (estimate > 0) {
    // 80 % of the estimate in kbit/s: estimate × 8 / 10 / 1000, without
    // the overflow of the multiplication.
    const std::int64_t cap = std::max(estimate / 1250, minCapKbps);
    target = std::min(target, cap);
  }
  // The size is always 1920 by 1080; only the frame rate and bit rate vary.
  return VideoPreset{.Width = 1920, .Height = 1080, .FPS = fps, .Kbps = target};
}

// Never restarts before the first picture, and any tick without a rise resets the count. Example:
// at a current 4000, wanting 5200 (over 5000) on three ticks in a row restarts on the third tick,
// once three seconds of video have passed. Wanting 2900 (under 3000) restarts as soon as one
// second has passed.
bool shouldRestartForBitrate(std::optional<Clock::time_point> firstFrame, Clock::time_point now,
                             std::int64_t currentKbps, std::int64_t wantedKbps, int& restartCount) {
  if (!firstFrame) return false;
  if (wantedKbps > currentKbps * 5 / 4) {
    ++restartCount;
  } else {
    restartCount = 0;
  }
  const auto elapsed = now - *firstFrame;
  return (wantedKbps < currentKbps * 3 / 4 && elapsed >= std::chrono::seconds(1)) ||
         (restartCount >= 3 && elapsed >= std::chrono::seconds(3));
}

void videoLossStep::tick(std::int32_t loss) {
  // A negative loss means no report since the last tick, and it leaves every counter as it was.
  // Lossy and clean ticks must come in a row; a middling tick resets both counts.
  if (loss < 0) return;
  if (loss >= lossyFraction) {
    cleanTicks = 0;
    if (++lossyTicks >= lossyTicksPerStep) {
      step = std::min(step + 1, maxStep);
      lossyTicks = 0;
    }
  } else if (loss <= cleanFraction) {
    lossyTicks = 0;
    if (++cleanTicks >= cleanTicksPerStep) {
      step = std::max(step - 1, 0);
      cleanTicks = 0;
    }
  } else {
    cleanTicks = 0;
    lossyTicks = 0;
  }
}

// A run's first packet fixes the mapping. Sequence numbers continue one past the last one sent.
// Timestamps jump to the real time since the video started, at 90 kHz, but always at least one
// past the last one sent. Later packets keep their offsets from that first packet, wrapping in 16
// and 32 bits. Example: 2.5 s after start, 2,500,000 µs × 90 / 1000 = 225000.
void videoNumbering::rewrite(rtc::RtpPacket& packet, Clock::time_point now) {
  if (firstPacket_) {
    firstPacket_ = false;
    baseTimestamp_ = packet.timestamp();
    baseSequence_ = packet.sequenceNumber();
    sequenceOffset_ = static_cast<std::uint16_t>(lastSequence_ + 1);
    // 90 kHz since the video started, so a restart leaves the gap the
    // receiver saw in real time.
    const auto us =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count(), 0);
    timestampOffset_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * 90 / 1000);
    if (!rtc::timestampLater(timestampOffset_, lastTimestamp_)) timestampOffset_ = lastTimestamp_ + 1;
  }
  const std::uint32_t timestamp = timestampOffset_ + (packet.timestamp() - baseTimestamp_);
  const auto sequence = static_cast<std::uint16_t>(sequenceOffset_ + (packet.sequenceNumber() - baseSequence_));
  packet.setTimestamp(timestamp);
  packet.setSequenceNumber(sequence);
  // Only packets that move forward update the last values, so a late, reordered packet cannot pull
  // the next run's start backwards.
  if (rtc::sequenceLater(sequence, lastSequence_)) {
    lastSequence_ = sequence;
    lastTimestamp_ = timestamp;
  }
}

// Checks the run's context, then the session, then whether a local display's selection still
// holds, and streams the whole screen or one monitor. The check under write is repeated just
// before streaming, because monitorInPlace runs outside the lock and the selection may change
// meanwhile.
base::Result<void> streamRTCH264(Service& svc, const base::ContextPtr& run, session& s, hardwareVideo& desktop,
                                 localDisplayStream* display, const PacketFn& packet,
                                 const localDisplaySelection& selection, const VideoPreset& preset) {
  if (auto e = run->err()) return base::fail(*e);
  if (!svc.isActive(s)) return base::fail(base::canceledError());
  if (!display || s.worldwide) return desktop.StreamH264(run, preset, packet);
  {
    std::lock_guard lock(s.write);
    if (!selectionCurrent(display, s, selection)) return base::fail(displayUnavailableText);
  }
  if (selection.generation == 0) return desktop.StreamH264(run, preset, packet);
  // A per-monitor run needs an encoder that can stream one display, plus a selection with an id, a
  // handle and bounds; anything less counts as an unavailable display.
  auto* perMonitor = dynamic_cast<displayHardwareVideo*>(&desktop);
  if (!perMonitor || selection.id.empty() || selection.handle == 0 || selection.bounds.empty() ||
      !monitorInPlace(*display, selection)) {
    return base::fail(displayUnavailableText);
  }
  {
    std::lock_guard lock(s.write);
    if (auto e = run->err()) return base::fail(*e);
    if (!svc.isActive(s)) return base::fail(base::canceledError());
    if (!selectionCurrent(display, s, selection)) return base::fail(displayUnavailableText);
  }
  return perMonitor->StreamH264Display(run, preset, selection.bounds, packet);
}

// Returns at once for a missing session or context. Worldwide sessions never use the local
// display's selection.
void rtcVideo(Service& svc, const base::ContextPtr& video, const std::shared_ptr<session>& s, hardwareVideo& desktop,
              localDisplayStream* display, rtc::VideoSender& track, qualityCell& quality,
              const std::function<std::int64_t()>& bandwidthEstimate, streamCounters& counters) {
  if (!s || !video) return;
  if (s->worldwide) display = nullptr;
  videoStream stream(svc, video, s, desktop, display, track, quality, bandwidthEstimate, counters);

  // The reader stops with the video: what it reports is for the video alone.
  auto [readerCtx, stopReader] = base::withCancel(video);
  std::thread reader([&track, readerCtx = readerCtx, &stream] {
    readFeedback(track, track.ssrc(), readerCtx, stream.cells());
  });
  const std::string reason = stream.run();
  // The reader is stopped only after the last run has joined its encoder, and it is joined before
  // stream, whose cells it writes, is destroyed.
  stopReader();
  reader.join();

  // A session that has ended gets no fallback message.
  if (s->ctx->done()) return;
  std::lock_guard lock(s->write);
  // The JPEG frames that follow are a new kind of picture for the
  // controller: they must be acknowledged anew before pointer input counts.
  if (display && display->videoSwitch) {
    display->videoTimestamps.clear();
    display->frameAcknowledged = false;
  }
  (void)svc.sendLocked(*s, textMessage, {{"type", "video_fallback"}, {"reason", reason}});
}

}  // namespace quillmar::host
