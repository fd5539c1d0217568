/*
 * Derives the local network an IPv4 address belongs to from the machine's interfaces, formats that
 * network as MAC text, CIDR and broadcast address, parses MAC text, and builds the Wake-on-LAN
 * magic packet. localLAN fills a LAN, and its members then read mac, network and prefix.
 */
#include "host/lan.h"

#include <cstdio>

#include "base/ip.h"

namespace quillmar::host {

namespace {

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::uint32_t toWord(const std::array<std::uint8_t, 4>& a) {
  return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
}

std::array<std::uint8_t, 4> fromWord(std::uint32_t w) {
  return {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)};
}

// Prefix 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined; for
// example, 24 gives 0xFFFFFF00.
std::uint32_t maskOf(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? ~0u : ~0u << (32 - prefix); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string LAN::macText() const {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::string LAN::cidr() const { return dotted(network) + "/" + std::to_string(prefix); }

bool LAN::contains(const std::array<std::uint8_t, 4>& address) const {
  // A prefix outside 0..32 matches no address.
  if (prefix < 0 || prefix > 32) return false;
  return (toWord(address) & maskOf(prefix)) == (toWord(network) & maskOf(prefix));
}

std::string LAN::broadcast() const { return dotted(fromWord(toWord(network) | ~maskOf(prefix))); }

// Only a private IPv4 address is looked up, and only on interfaces that are up with a 6-byte
// hardware address; the first matching address wins.
std::optional<LAN> localLAN(std::string_view ip, const std::vector<NetworkInterface>& interfaces) {
  auto parsed = base::parseIP(ip);
  if (!parsed || !parsed->isIPv4() || !parsed->isPrivate()) return std::nullopt;
  const auto want = *parsed->to4();
  for (const auto& i : interfaces) {
    if (!i.up || i.hardware.size() != 6) continue;
    for (const auto& a : i.addresses) {
      auto addr = base::parseIP(a.ip);
      if (!addr || !addr->isIPv4() || *addr->to4() != want || a.prefix < 0 || a.prefix > 32) continue;
      LAN lan;
      std::copy(i.hardware.begin(), i.hardware.end(), lan.mac.begin());
      lan.prefix = a.prefix;
      lan.network = fromWord(toWord(want) & maskOf(a.prefix));
      return lan;
    }
  }
  return std::nullopt;
}

std::optional<MAC> parseMAC(std::string_view text) {
  // aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff, aabb.ccdd.eeff
  std::string hex;
  // Every separator must equal the one at index 2, so a mix of ':' and '-' is refused.
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2) {
        if (text[i] != text[2]) return std::nullopt;
      } else {
        hex += text[i];
      }
    }
  } else if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (i != 4 && i != 9) hex += text[i];
  } else {
    return std::nullopt;
  }
  MAC mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Both accepted forms leave exactly 12 characters in hex, so these indexes stay in range.
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return mac;
}

// The packet is 6 bytes of 0xFF followed by 16 copies of the 6-byte MAC, which makes 102 bytes.
std::array<std::uint8_t, 102> magicPacket(const MAC& mac) {
  std::array<std::uint8_t, 102> p{};
  std::fill_n(p.begin(), 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * 6);
  return p;
}

}  // namespace quillmar::host
