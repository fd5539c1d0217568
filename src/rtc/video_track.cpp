/*
 * Implements the send side of the video track. writeRTP records each parsed packet in the NACK
 * history and the sender-report counters under mu_. send then stamps it with the answer's payload
 * type, SSRC and a transport-wide sequence number, protects it with SRTP and hands it to send_.
 * receiveRtcp decrypts the receiver's RTCP, resends NACKed packets still held, feeds transport
 * feedback to the estimator and queues the plain datagram for readRTCP. The session pointer is
 * copied under the lock, so protecting and sending run without mu_ held.
 */
#include "rtc/video_track.h"

#include "rtc/rtcp.h"

namespace quillmar::rtc {

namespace {

std::int64_t micros(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// NTP time (seconds since 1900, 32.32) for the sender report: the wall clock.
std::uint64_t ntpNow() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since1970).count();
  // 2,208,988,800 is the number of seconds from 1900 to 1970. The fraction scales the leftover
  // microseconds to units of 1/2^32 second, so 500,000 µs gives (500000 << 32) / 1000000 = 2^31.
  const std::uint64_t seconds = static_cast<std::uint64_t>(us / 1'000'000) + 2'208'988'800ull;
  const std::uint64_t fraction = (static_cast<std::uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

}  // namespace

VideoTrack::VideoTrack(std::optional<sdp::VideoAnswer> answer, SendFn send, Clock clock)
    : answer_(std::move(answer)), send_(std::move(send)), clock_(std::move(clock)) {
  estimate_ = estimator_.target();
}

void VideoTrack::connect(std::unique_ptr<SrtpSession> srtp) {
  std::lock_guard lock(mu_);
  // A session that arrives after close is dropped, so a closed track can never send again.
  if (!closed_) srtp_ = std::move(srtp);
}

void VideoTrack::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    srtp_.reset();
  }
  rtcp_.close();
}

base::Result<void> VideoTrack::writeRTP(std::span<const std::uint8_t> bytes) {
  if (!answer_) return base::fail("video track is not bound");
  auto packet = RtpPacket::parse(bytes);
  if (!packet) return base::fail(packet.error());
  const auto now = clock_();
  {
    std::lock_guard lock(mu_);
    // The slot is the sequence modulo 2048, so a packet 2048 numbers later overwrites this one.
    // That is why receiveRtcp compares sequence numbers before it resends.
    history_[packet->sequenceNumber() % history_.size()] = *packet;
    // The first packet always sets the reference point. After that, only a timestamp that
    // timestampLater ranks as newer moves it.
    if (packets_ == 0 || timestampLater(packet->timestamp(), lastTimestamp_)) {
      lastTimestamp_ = packet->timestamp();
      lastTimestampAt_ = now;
    }
    ++packets_;
    octets_ += static_cast<std::uint32_t>(packet->payload().size());
  }
  if (auto r = send(*packet, now); !r) return r;
  maybeSendReport(now);
  return {};
}

base::Result<void> VideoTrack::send(const RtpPacket& packet, std::chrono::steady_clock::time_point now) {
  std::shared_ptr<SrtpSession> srtp;
  std::vector<std::uint8_t> plain;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("video track is closed");
    if (!srtp_) return base::fail("video transport is not connected");
    srtp = srtp_;
    // Wraps from 65535 to 0. Resent packets also take a fresh number here.
    const std::uint16_t sequence = transportSequence_++;
    plain = packet.serialize(answer_->payloadType, answer_->ssrc, answer_->transportWideCc, sequence);
    if (answer_->transportWideCc) estimator_.onPacketSent(sequence, micros(now), plain.size());
  }
  auto secured = srtp->protectRtp(plain);
  if (!secured) return base::fail(secured.error());
  return send_(*secured);
}

void VideoTrack::maybeSendReport(std::chrono::steady_clock::time_point now) {
  std::shared_ptr<SrtpSession> srtp;
  SenderReport sr;
  {
    std::lock_guard lock(mu_);
    if (!srtp_ || now - lastReport_ < std::chrono::seconds(1)) return;
    lastReport_ = now;
    srtp = srtp_;
    sr.ssrc = answer_->ssrc;
    sr.ntp = ntpNow();
    // The RTP time that goes with this wall-clock moment.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTimestampAt_).count();
    // Extrapolates at 90 kHz: half a second after the last timestamp, since is 500,000 µs, which
    // adds 45,000 ticks.
    sr.rtpTimestamp = lastTimestamp_ + static_cast<std::uint32_t>(since * 90 / 1000);
    sr.packetCount = packets_;
    sr.octetCount = octets_;
  }
  // A failure loses only this report. lastReport_ is already set, so the next try comes a second
  // later.
  if (auto secured = srtp->protectRtcp(writeSenderReport(sr, answer_->cname))) (void)send_(*secured);
}

void VideoTrack::receiveRtcp(std::span<const std::uint8_t> datagram) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !srtp_ || !answer_) return;
    srtp = srtp_;
  }
  auto plain = srtp->unprotectRtcp(datagram);
  if (!plain) return;  // not for us, or forged
  auto summary = parseRtcp(*plain, answer_->ssrc);
  if (!summary) return;

  const auto now = clock_();
  std::vector<RtpPacket> resend;
  {
    std::lock_guard lock(mu_);
    for (auto seq : summary->nacks) {
      const auto& kept = history_[seq % history_.size()];
      if (kept && kept->sequenceNumber() == seq) resend.push_back(*kept);
    }
    for (const auto& f : summary->transportFeedback) estimate_ = estimator_.onFeedback(f, micros(now));
  }
  // Resends run outside the lock because send takes mu_ itself.
  for (const auto& p : resend) (void)send(p, now);
  // A reader that falls behind misses reports; the track has already acted on them.
  (void)rtcp_.trySend(std::move(*plain));
}

base::Result<std::vector<std::uint8_t>> VideoTrack::readRTCP(const base::ContextPtr& ctx) { return rtcp_.recv(ctx); }

}  // namespace quillmar::rtc
