/*
 * Feeds classifyPacket a table of datagrams placed on each edge of the ranges it expects. By first
 * byte: 0–3 is STUN, 20–63 DTLS, 64–79 TURN channel data, and 128–191 RTP or RTCP. Within 128–191
 * the second byte decides: 192–223 is RTCP and any other value RTP. Every other datagram is
 * dropped, including an empty one and a lone RTP-range byte.
 */
#include "rtc/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::rtc {
namespace {

TEST(Demux, ClassifiesByFirstByte) {
  const struct {
    std::vector<std::uint8_t> datagram;
    PacketKind kind;
  } cases[] = {
      {{}, PacketKind::drop},
      {{0x00, 0x01}, PacketKind::stun},   // binding request
      {{0x01, 0x01}, PacketKind::stun},   // binding success
      {{0x03}, PacketKind::stun},
      {{0x04}, PacketKind::drop},
      {{19}, PacketKind::drop},
      {{20}, PacketKind::dtls},           // change_cipher_spec
      {{22, 0xFE, 0xFD}, PacketKind::dtls},  // handshake, DTLS 1.2
      {{23}, PacketKind::dtls},           // application data
      {{63}, PacketKind::dtls},
      {{64}, PacketKind::turnChannel},
      {{79}, PacketKind::turnChannel},
      {{80}, PacketKind::drop},
      {{127}, PacketKind::drop},
      {{0x80}, PacketKind::drop},         // RTP/RTCP needs its second byte
      {{0x80, 96}, PacketKind::rtp},
      {{0x80, 96 | 0x80}, PacketKind::rtp},  // marker bit set
      {{0x80, 127}, PacketKind::rtp},
      {{0x80, 191}, PacketKind::rtp},
      {{0x81, 192}, PacketKind::rtcp},    // FIR
      {{0x80, 200}, PacketKind::rtcp},    // sender report
      {{0x81, 201}, PacketKind::rtcp},    // receiver report
      {{0x81, 205}, PacketKind::rtcp},    // transport feedback
      {{0x81, 206}, PacketKind::rtcp},    // PLI
      {{0x80, 223}, PacketKind::rtcp},
      {{0x80, 224}, PacketKind::rtp},
      {{191, 200}, PacketKind::rtcp},
      {{192, 200}, PacketKind::drop},
      {{255}, PacketKind::drop},
  };
  for (const auto& c : cases) {
    // The trace names the first byte, or -1 for the empty case, so a failing row can be found.
    SCOPED_TRACE(c.datagram.empty() ? -1 : c.datagram[0]);
    // Both sides go through toString, so a mismatch prints kind names.
    EXPECT_EQ(toString(classifyPacket(c.datagram)), std::string(toString(c.kind)));
  }
}

}  // namespace
}  // namespace quillmar::rtc
