#pragma once
// RTCP as a video sender reads it (RFC 3550, 4585, 5104 and the
// transport-wide congestion-control feedback), and the sender report it
// writes. No I/O; parsing is strict and bounded, since the bytes come from
// the browser.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::rtc {

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;  // in 256ths, since the previous report
  std::int32_t cumulativeLost = 0;
  std::uint32_t highestSequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lastSenderReport = 0;
  std::uint32_t delaySinceLastSenderReport = 0;  // 1/65536 s
};

// One transport-wide feedback packet: for each sequence number from `base`
// on, whether it arrived and, if so, when (microseconds, relative to the
// feedback's reference time).
struct TransportFeedback {
  struct Packet {
    std::uint16_t sequence = 0;
    bool received = false;
    std::int64_t arrivalUs = 0;  // valid when received
  };
  std::uint16_t base = 0;
  std::uint8_t feedbackCount = 0;
  std::int64_t referenceUs = 0;  // 64 ms units on the wire
  std::vector<Packet> packets;
};

// What one compound packet says to the sender of `mediaSsrc`; feedback
// about other sources is skipped.
struct RtcpSummary {
  bool pictureLoss = false;  // PLI
  bool fullIntra = false;    // FIR aimed at us
  std::vector<ReceptionReport> reports;  // from receiver and sender reports, about our source
  std::vector<std::uint16_t> nacks;      // lost sequence numbers asked for again
  std::vector<TransportFeedback> transportFeedback;
  std::optional<std::uint64_t> remb;  // bit/s

  bool keyFrameRequest() const { return pictureLoss || fullIntra; }
};

inline constexpr std::size_t maxRtcpNacks = 4096;
inline constexpr std::size_t maxFeedbackPackets = 8192;

// A compound packet, already decrypted; fails on the first malformed part.
base::Result<RtcpSummary> parseRtcp(std::span<const std::uint8_t> compound, std::uint32_t mediaSsrc);

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // NTP time, 32.32 fixed point
  std::uint32_t rtpTimestamp = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
};

// A sender report with no reception blocks, followed by an SDES with our
// CNAME, as RFC 3550 asks of a compound packet.
std::vector<std::uint8_t> writeSenderReport(const SenderReport& sr, std::string_view cname);

}  // namespace quillmar::rtc
