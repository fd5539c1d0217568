#pragma once
// The send side of the H.264 track on our transport: ready-made RTP packets
// get our payload type, SSRC and transport-wide sequence number, are
// protected with SRTP and leave on the ICE component; the receiver's RTCP is
// read back, NACKs are answered from a buffer of recent packets, transport-wide
// feedback drives the bandwidth estimator, and a sender report goes out
// about once a second.
//
// Threading: writeRTP from any one task at a time; receiveRtcp from the
// transport thread (it never blocks); readRTCP from any task.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "rtc/gcc.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

namespace quillmar::rtc {

class VideoTrack final : public VideoSender {
 public:
  using SendFn = std::function<base::Result<void>(std::span<const std::uint8_t>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `answer` is empty when the offer had no video m-line we can send on.
  VideoTrack(std::optional<sdp::VideoAnswer> answer, SendFn send, Clock clock = std::chrono::steady_clock::now);

  base::Result<void> writeRTP(std::span<const std::uint8_t> packet) override;
  base::Result<std::vector<std::uint8_t>> readRTCP(const base::ContextPtr& ctx) override;
  bool bound() const override { return answer_.has_value(); }
  std::uint32_t ssrc() const override { return answer_ ? answer_->ssrc : 0; }

  // Once DTLS has given the keys; packets written before fail.
  void connect(std::unique_ptr<SrtpSession> srtp);
  // One SRTCP datagram from the receiver.
  void receiveRtcp(std::span<const std::uint8_t> datagram);
  // Ends writes and reads; idempotent.
  void close();

  std::int64_t bandwidthEstimate() const { return estimate_.load(); }
  const std::optional<sdp::VideoAnswer>& answer() const { return answer_; }

 private:
  base::Result<void> send(const RtpPacket& packet, std::chrono::steady_clock::time_point now);
  void maybeSendReport(std::chrono::steady_clock::time_point now);

  const std::optional<sdp::VideoAnswer> answer_;
  const SendFn send_;
  const Clock clock_;
  base::Chan<std::vector<std::uint8_t>> rtcp_{64};
  std::atomic<std::int64_t> estimate_{0};

  std::mutex mu_;  // everything below; never held while sending
  std::shared_ptr<SrtpSession> srtp_;
  bool closed_ = false;
  std::uint16_t transportSequence_ = 0;
  // Recent packets by sequence number, for NACKs: about a second of video at full rate.
  std::array<std::optional<RtpPacket>, 2048> history_;
  SendSideEstimator estimator_;
  // For sender reports.
  std::uint32_t packets_ = 0, octets_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  std::chrono::steady_clock::time_point lastTimestampAt_{}, lastReport_{};
};

}  // namespace quillmar::rtc
