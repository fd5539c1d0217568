#pragma once
// Which protocol a datagram on the one bundled ICE component belongs to
// (RFC 7983, with RTP and RTCP told apart as in RFC 5761).

#include <cstdint>
#include <span>

namespace quillmar::rtc {

enum class PacketKind { stun, dtls, turnChannel, rtp, rtcp, drop };

const char* toString(PacketKind k);

PacketKind classifyPacket(std::span<const std::uint8_t> datagram);

}  // namespace quillmar::rtc
