#pragma once
// The STUN and TURN URLs of an ICE server description (RFC 7064, RFC 7065):
// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]",
// where host may be a bracketed IPv6 literal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::rtc {

struct IceServerUrl {
  bool turn = false;
  bool udp = true;  // false for ?transport=tcp and for TLS
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 3478;
};

std::optional<IceServerUrl> parseIceServerUrl(std::string_view url);

}  // namespace quillmar::rtc
