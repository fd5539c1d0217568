#pragma once
// IP addresses and the address classes the host's network rules need.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::base {

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 is kept as IPv4-mapped IPv6 (::ffff:a.b.c.d)

  static IPAddress fromV4(std::array<std::uint8_t, 4> v4);

  bool operator==(const IPAddress&) const = default;
  std::optional<std::array<std::uint8_t, 4>> to4() const;  // IPv4 and IPv4-mapped IPv6
  bool isIPv4() const { return to4().has_value(); }
  bool isLoopback() const;     // 127.0.0.0/8, ::1
  bool isPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocal() const;    // 169.254/16, fe80::/10
  bool isCGNAT() const;        // 100.64.0.0/10
  bool isUnspecified() const;  // 0.0.0.0, ::
  std::string toString() const;  // dotted quad for IPv4, RFC 5952 for IPv6
};

// Accepts exactly a dotted quad (four decimal parts 0-255, no leading zeros)
// or an IPv6 address (with "::" and an optional dotted-quad tail). No zones,
// no surrounding whitespace, no shorthand IPv4 forms.
std::optional<IPAddress> parseIP(std::string_view text);

}  // namespace quillmar::base
