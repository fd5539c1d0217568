/*
 * Parses one ICE server URL into scheme flags, host and port. It returns nullopt for an unknown
 * scheme, an unclosed bracket, text after "]" that is not ":port", an empty or non-numeric port, a
 * port outside 1..65535, or an empty host.
 */
#include "rtc/ice_server_url.h"

namespace quillmar::rtc {

std::optional<IceServerUrl> parseIceServerUrl(std::string_view url) {
  IceServerUrl u;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    u.turn = true;
    url.remove_prefix(5);
  } else if (url.starts_with("turns:") || url.starts_with("stuns:")) {
    u.turn = url.starts_with("turns:");
    u.udp = false;
    u.tls = true;
    u.port = 5349;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    auto query = url.substr(q + 1);
    url = url.substr(0, q);
    // Only the exact query "transport=tcp" has an effect. Any other query is cut off and leaves
    // udp as the scheme set it.
    if (query == "transport=tcp") u.udp = false;
  }
  auto hostPart = url;
  std::string_view portText;
  if (url.starts_with('[')) {  // a bracketed IPv6 literal
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = url.substr(1, close - 1);
    const auto rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else if (auto c = url.rfind(':'); c != std::string_view::npos) {
    // "example.org:3479" splits at the last colon into host "example.org" and port 3479. With no
    // colon, the scheme's default port stays.
    hostPart = url.substr(0, c);
    portText = url.substr(c + 1);
    if (portText.empty()) return std::nullopt;
  }
  if (!portText.empty()) {
    unsigned port = 0;
    // Capping at five digits keeps the accumulator small. "65536" passes this check and is then
    // refused by the range check.
    if (portText.size() > 5) return std::nullopt;
    for (char ch : portText) {
      if (ch < '0' || ch > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(port);
  }
  if (hostPart.empty()) return std::nullopt;
  u.host = std::string(hostPart);
  return u;
}

}  // namespace quillmar::rtc
