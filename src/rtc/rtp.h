#pragma once
// RTP packets (RFC 3550) as the video track handles them: parsed once, the
// numbering rewritten in place, and sent with our own payload type, SSRC and
// transport-wide sequence number (one-byte header extension, RFC 8285).
// No I/O; parsing is strict and bounded, since the bytes come from outside.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace quillmar::rtc {

inline constexpr std::size_t rtpFixedHeader = 12;

// One RTP packet; the header fields mirror the bytes, the setters change both.
class RtpPacket {
 public:
  // A version-2 packet whose CSRC list, extension and padding fit its size.
  static base::Result<RtpPacket> parse(std::span<const std::uint8_t> bytes);

  bool marker() const { return (bytes_[1] & 0x80) != 0; }
  std::uint8_t payloadType() const { return bytes_[1] & 0x7f; }
  std::uint16_t sequenceNumber() const;
  std::uint32_t timestamp() const;
  std::uint32_t ssrc() const;
  std::span<const std::uint8_t> payload() const {
    return std::span<const std::uint8_t>(bytes_).subspan(payloadOffset_, payloadSize_);
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  void setSequenceNumber(std::uint16_t n);
  void setTimestamp(std::uint32_t t);

  // The packet as the track sends it: this payload type and SSRC, CSRCs and
  // padding kept, any extension replaced by the transport-wide sequence
  // number under `twccId` (1 to 14; 0 sends no extension).
  std::vector<std::uint8_t> serialize(std::uint8_t payloadType, std::uint32_t ssrc, std::uint8_t twccId,
                                      std::uint16_t twccSequence) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t csrcEnd_ = rtpFixedHeader;  // end of the CSRC list
  std::size_t payloadOffset_ = 0;
  std::size_t payloadSize_ = 0;
};

// Wrap-around order of RTP numbers: a is later than b.
inline bool sequenceLater(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b) > 0; }
inline bool timestampLater(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace quillmar::rtc
