#include "rtc/demux.h"

namespace quillmar::rtc {

const char* toString(PacketKind k) {
  switch (k) {
    case PacketKind::stun: return "stun";
    case PacketKind::dtls: return "dtls";
    case PacketKind::turnChannel: return "turn-channel";
    case PacketKind::rtp: return "rtp";
    case PacketKind::rtcp: return "rtcp";
    case PacketKind::drop: return "drop";
  }
  return "?";
}

PacketKind classifyPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::drop;
  const auto b = datagram[0];
  if (b <= 3) return PacketKind::stun;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 64 && b <= 79) return PacketKind::turnChannel;
  if (b >= 128 && b <= 191) {
    // RTCP packet types 192-223 occupy the whole second byte; an RTP payload
    // type there (with or without the marker bit) is not allowed under rtcp-mux.
    if (datagram.size() < 2) return PacketKind::drop;
    const auto pt = datagram[1];
    return pt >= 192 && pt <= 223 ? PacketKind::rtcp : PacketKind::rtp;
  }
  return PacketKind::drop;
}

}  // namespace quillmar::rtc
