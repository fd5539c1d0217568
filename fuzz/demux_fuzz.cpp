// Every datagram on the ICE component goes through the demultiplexer first.
// Checks the classification against the ranges of RFC 7983.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "require.h"
#include "rtc/demux.h"

namespace {

using quillmar::rtc::PacketKind;

using quillmar::fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto kind = quillmar::rtc::classifyPacket(std::span<const std::uint8_t>(data, size));
  // An empty datagram has no first byte to classify.
  if (size == 0) {
    require(kind == PacketKind::drop, "empty dropped");
    return 0;
  }
  // The kind rests on the first byte, and for RTP and RTCP also on the second.
  const unsigned b = data[0];
  switch (kind) {
    case PacketKind::stun: require(b <= 3, "stun range"); break;
    case PacketKind::dtls: require(b >= 20 && b <= 63, "dtls range"); break;
    case PacketKind::turnChannel: require(b >= 64 && b <= 79, "turn range"); break;
    // RTP and RTCP share first bytes 128 to 191; a second byte from 192 to 223 marks RTCP, so 0x80
    // 0xC8 is RTCP and 0x80 0x60 is RTP.
    case PacketKind::rtp: require(b >= 128 && b <= 191 && size >= 2 && (data[1] < 192 || data[1] > 223), "rtp"); break;
    case PacketKind::rtcp: require(b >= 128 && b <= 191 && size >= 2 && data[1] >= 192 && data[1] <= 223, "rtcp"); break;
    case PacketKind::drop:
      // A one-byte datagram starting in 128 to 191 may be dropped, since it has no second byte.
      require(!(b <= 3 || (b >= 20 && b <= 79) || (b >= 128 && b <= 191 && size >= 2)), "dropped only when unknown");
      break;
  }
  return 0;
}
