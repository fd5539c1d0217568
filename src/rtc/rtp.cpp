/*
 * Parses RTP bytes once into an owned copy, recording where the CSRC list ends and where the
 * payload starts and ends. Header getters and setters read and write those copied bytes directly.
 * serialize rebuilds the packet with a new payload type and SSRC, drops any incoming extension,
 * and can insert a one-byte extension carrying the transport-wide sequence number, keeping the
 * CSRCs, payload and padding.
 */
#include "rtc/rtp.h"

#include "rtc/big_endian.h"

namespace quillmar::rtc {

using be::load16;
using be::load32;
using be::store16;
using be::store32;

base::Result<RtpPacket> RtpPacket::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < rtpFixedHeader) return base::fail("rtp packet too short");
  if ((bytes[0] >> 6) != 2) return base::fail("rtp version is not 2");
  RtpPacket p;
  p.bytes_.assign(bytes.begin(), bytes.end());
  // The low four bits give the CSRC count, at four bytes each: 0x82 means two CSRCs, so the list
  // ends at 20.
  std::size_t at = rtpFixedHeader + 4u * (bytes[0] & 0x0f);
  if (at > bytes.size()) return base::fail("rtp csrc list too long");
  p.csrcEnd_ = at;
  if (bytes[0] & 0x10) {
    if (at + 4 > bytes.size()) return base::fail("rtp extension header too short");
    // The extension length counts 32-bit words after its 4-byte header: a length of 1 skips 8
    // bytes.
    at += 4 + 4u * load16(&bytes[at + 2]);
    if (at > bytes.size()) return base::fail("rtp extension too long");
  }
  std::size_t end = bytes.size();
  if (bytes[0] & 0x20) {
    const std::size_t padding = bytes.back();
    // The last byte counts the padding including itself, so zero is invalid, and the padding may
    // not reach into the header.
    if (padding == 0 || padding > end - at) return base::fail("rtp padding too long");
    end -= padding;
  }
  p.payloadOffset_ = at;
  p.payloadSize_ = end - at;
  return p;
}

std::uint16_t RtpPacket::sequenceNumber() const { return load16(&bytes_[2]); }
std::uint32_t RtpPacket::timestamp() const { return load32(&bytes_[4]); }
std::uint32_t RtpPacket::ssrc() const { return load32(&bytes_[8]); }
void RtpPacket::setSequenceNumber(std::uint16_t n) { store16(&bytes_[2], n); }
void RtpPacket::setTimestamp(std::uint32_t t) { store32(&bytes_[4], t); }

std::vector<std::uint8_t> RtpPacket::serialize(std::uint8_t payloadType, std::uint32_t ssrc, std::uint8_t twccId,
                                               std::uint16_t twccSequence) const {
  const bool extension = twccId >= 1 && twccId <= 14;
  const std::size_t padding = bytes_.size() - payloadOffset_ - payloadSize_;
  std::vector<std::uint8_t> out;
  out.reserve(csrcEnd_ + (extension ? 8 : 0) + payloadSize_ + padding);
  out.insert(out.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(csrcEnd_));
  // The X bit must match what is written, since the old extension between csrcEnd_ and
  // payloadOffset_ is never copied.
  out[0] = static_cast<std::uint8_t>((out[0] & ~0x10) | (extension ? 0x10 : 0));
  // Keeps the marker bit and replaces only the payload type.
  out[1] = static_cast<std::uint8_t>((out[1] & 0x80) | (payloadType & 0x7f));
  store32(&out[8], ssrc);
  if (extension) {
    // 0xBEDE, one word: ID and length 1 (two bytes), the number, one pad byte.
    const std::uint8_t ext[8] = {0xbe, 0xde, 0x00, 0x01, static_cast<std::uint8_t>(twccId << 4 | 1),
                                 static_cast<std::uint8_t>(twccSequence >> 8), static_cast<std::uint8_t>(twccSequence),
                                 0x00};
    out.insert(out.end(), std::begin(ext), std::end(ext));
  }
  // Copies the payload and its trailing padding together.
  out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(payloadOffset_), bytes_.end());
  return out;
}

}  // namespace quillmar::rtc
