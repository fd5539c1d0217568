/*
 * Runs FFmpeg as a child process that sends H.264 in RTP to a loopback UDP socket, and hands each
 * accepted packet to the caller's callback. streamH264 gets an ordered backend list from the plan,
 * seeded with the remembered encoder. streamWithH264Backends runs those backends one at a time,
 * each under its own cancellable child context and a start timer. runH264 owns a single run, and
 * the socket closing, whether from FFmpeg exiting or the context ending, is what stops its read
 * loop.
 */
#include "video/stream.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/timer.h"
#include "video/process.h"
#include "video/udp.h"

namespace quillmar::video {

namespace {

// Datagrams with any other RTP payload type are skipped; 96 is the start of RTP's dynamic payload
// range.
constexpr std::uint8_t h264PayloadType = 96;

}  // namespace

base::Result<void> runH264(const base::ContextPtr& ctx, const h264Backend& backend, const std::string& ffmpeg,
                           const VideoPreset& preset, const PacketFn& write) {
  auto opened = LoopbackSocket::open(rtpReceiveBuffer);
  if (!opened) return base::fail(opened.error());
  const std::shared_ptr<LoopbackSocket> socket = *opened;
  // The socket has to exist first because its system-chosen port goes into FFmpeg's arguments.
  auto started = ChildProcess::start(ffmpeg, h264Arguments(backend, preset.FPS, preset.Kbps, socket->port()));
  if (!started) return base::fail(started.error());
  const std::shared_ptr<ChildProcess> process = *started;

  // Either end closes the socket, which is what ends the read loop below.
  base::Result<void> exit;
  // Every return below passes through finish, which joins this thread, so `exit` is written before
  // it is read and the reference never outlives the frame.
  std::thread waiter([&exit, process, socket] {
    exit = process->wait();
    socket->close();
  });
  // The hook may still run on the cancelling thread after we return, so it
  // shares ownership instead of borrowing.
  const std::uint64_t hook = ctx->onDone([process, socket] {
    process->kill();
    socket->close();
  });
  // kill is true only for early returns where FFmpeg may still be running; after a closed-socket
  // error FFmpeg has already exited or been killed by the hook. The hook is removed only after the
  // join.
  const auto finish = [&](bool kill) {
    if (kill) process->kill();
    waiter.join();
    ctx->removeCallback(hook);
  };

  // The buffer is larger than maxRTPPacket and receive reports a datagram's full length, so an
  // oversized datagram (say 1500 bytes) is seen as oversized and skipped, never parsed cut short.
  std::array<std::uint8_t, 2048> buffer;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> source;
  for (;;) {
    auto datagram = socket->receive(buffer);
    if (!datagram) {
      if (!datagram.error().is(base::ErrorKind::closed)) {
        finish(true);
        return base::fail(datagram.error());
      }
      finish(false);
      // A cancelled context, including one cancelled by the start timer, reports the context's
      // error rather than the exit status of the FFmpeg it killed.
      if (auto e = ctx->err()) return base::fail(*e);
      return exit;
    }
    if (datagram->size > maxRTPPacket) continue;
    auto packet = rtc::RtpPacket::parse(std::span(buffer.data(), datagram->size));
    if (!packet || packet->payloadType() != h264PayloadType || packet->payload().empty()) continue;
    // Only FFmpeg's socket may feed the track; whoever spoke first is it.
    const std::pair from{datagram->address, datagram->port};
    if (source && *source != from) continue;
    // The sender is pinned only after a packet has parsed as H.264, so a stray non-RTP datagram
    // cannot claim the track.
    source = from;
    if (auto r = write(std::move(*packet)); !r) {
      finish(true);
      return r;
    }
  }
}

base::Result<void> streamWithH264Backends(const base::ContextPtr& ctx, std::span<const h264Backend> backends,
                                          const std::string& ffmpeg, const VideoPreset& preset,
                                          RememberedVideoSource& remembered, const PacketFn& write) {
  std::optional<base::Error> lastError;
  bool timedOut = false;
  for (const h264Backend& backend : backends) {
    if (auto e = ctx->err()) return base::fail(*e);
    auto [child, cancel] = base::withCancel(ctx);
    // Shared with the timer callback, which may still run after this iteration ends.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // A timer rather than a deadline: the first packet must be able to stop it.
    auto timer = base::afterFunc(h264StartLimit, [fired, cancel] {
      fired->store(true);
      cancel();
    });
    bool producing = false;
    const PacketFn firstPacket = [&](rtc::RtpPacket packet) -> base::Result<void> {
      if (!producing) {
        // When stop() reports false the packet is refused with a deadline error, so a backend the
        // timer is cancelling is never stored as remembered.
        if (!timer->stop()) return base::fail(base::deadlineError());
        producing = true;
        remembered.store(backend.source);
      }
      return write(std::move(packet));
    };
    auto result = runH264(child, backend, ffmpeg, preset, firstPacket);
    timer->stop();
    cancel();
    if (fired->load()) timedOut = true;
    // A backend that produced video is the stream; its end is the stream's.
    if (producing) return result;
    lastError = result ? std::nullopt : std::optional(result.error());
  }
  // Reports in this order: the caller's context, then any timeout, then the last backend's error;
  // e.g. one backend timing out and the next failing with X returns the deadline error, not X.
  if (auto e = ctx->err()) return base::fail(*e);
  if (timedOut) return base::fail(base::deadlineError());
  if (lastError) return base::fail(*lastError);
  return base::fail("H.264 encoders did not produce video");
}

base::Result<void> streamH264(const base::ContextPtr& ctx, const std::string& ffmpeg, const H264Plan& plan,
                              const VideoPreset& preset, RememberedVideoSource& remembered, const PacketFn& write) {
  if (ffmpeg.empty()) return base::fail("H.264 encoder is unavailable");
  auto backends = plan(preset, remembered.load().Encoder);
  if (!backends) return base::fail(backends.error());
  return streamWithH264Backends(ctx, *backends, ffmpeg, preset, remembered, write);
}

}  // namespace quillmar::video
