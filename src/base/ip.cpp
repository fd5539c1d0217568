/*
 * Parses, prints and classifies IP addresses held in one 16-byte form. IPv4 is stored as
 * IPv4-mapped IPv6, so both families compare and classify through the same bytes. Text with no
 * colon goes to the IPv4 parser, and anything else goes to the IPv6 parser, which reuses the IPv4
 * parser for a dotted tail. Each class test tries to4() first and applies the IPv4 range, or else
 * checks the IPv6 prefix.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstdio>

namespace quillmar::base {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    std::size_t len = i - start;
    // "010" could be read as octal by other parsers; refuse the ambiguity.
    if (len == 0 || (len > 1 && s[start] == '0') || v > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  // Trailing text such as "1.2.3.4.5" is refused.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;  // bytes written
  int gap = -1;       // where "::" stands, in bytes
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return out;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 4 && hexValue(s[i]) >= 0) v = v << 4 | unsigned(hexValue(s[i++]));
    if (i == start) return std::nullopt;
    // The hex scan has already consumed the tail's first digits, so parse4 rereads from start.
    if (i < s.size() && s[i] == '.') {
      // A dotted-quad tail fills the last 32 bits and ends the address.
      if (n > 12) return std::nullopt;
      auto v4 = parse4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(n));
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      // The gap is a byte offset; the bytes after it are shifted right at the end.
      gap = static_cast<int>(n);
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    std::size_t tail = n - static_cast<std::size_t>(gap);
    // E.g. "1::2": n=4, gap=2, tail=2; bytes 2-3 move to 14-15 and bytes 2-13 are zeroed.
    std::copy_backward(out.begin() + gap, out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    std::fill(out.begin() + gap, out.end() - static_cast<std::ptrdiff_t>(tail), 0);
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

IPAddress IPAddress::fromV4(std::array<std::uint8_t, 4> v4) {
  IPAddress a;
  // Bytes 0-9 stay zero from the member's initializer.
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  std::copy(v4.begin(), v4.end(), a.bytes.begin() + 12);
  return a;
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::to4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

bool IPAddress::isLoopback() const {
  if (auto v4 = to4()) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IPAddress::isPrivate() const {
  if (auto v4 = to4()) {
    auto [a, b, c, d] = *v4;
    (void)c;
    (void)d;
    // (b & 0xf0) == 16 holds for b from 16 to 31, i.e. 172.16.x.x through 172.31.x.x.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  // The first byte is 0xfc or 0xfd.
  return (bytes[0] & 0xfe) == 0xfc;
}

bool IPAddress::isLinkLocal() const {
  if (auto v4 = to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // Covers fe80 through febf in the first group.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddress::isCGNAT() const {
  // (b & 0xc0) == 64 holds for b from 64 to 127.
  if (auto v4 = to4()) return (*v4)[0] == 100 && ((*v4)[1] & 0xc0) == 64;
  return false;
}

bool IPAddress::isUnspecified() const {
  if (auto v4 = to4()) return *v4 == std::array<std::uint8_t, 4>{};
  return bytes == std::array<std::uint8_t, 16>{};
}

std::string IPAddress::toString() const {
  char buf[64];
  if (auto v4 = to4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    return buf;
  }
  std::array<unsigned, 8> groups{};
  for (int g = 0; g < 8; ++g) groups[g] = unsigned(bytes[2 * g]) << 8 | bytes[2 * g + 1];
  // The longest run of two or more zero groups becomes "::" (the first on a tie).
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  // A lone zero group is printed as "0", not "::".
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      // E.g. groups 2001,db8,0,0,0,0,0,1: the run starts at 2 with length 5, and g jumps to 6 and
      // then 7, giving "2001:db8::1".
      g += bestLen - 1;
      continue;
    }
    // No separator goes right after "::", nor before the first group.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  IPAddress a;
  // Any colon routes the text to the IPv6 parser, dotted tail included.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse4(text);
    if (!v4) return std::nullopt;
    return IPAddress::fromV4(*v4);
  }
  auto v6 = parse6(text);
  if (!v6) return std::nullopt;
  a.bytes = *v6;
  return a;
}

}  // namespace quillmar::base
