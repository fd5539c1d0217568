#include "base/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/utf16.h"

namespace quillmar::base {

namespace {

constexpr std::uint64_t highBits = 0x8080808080808080ull;

struct Step {
  std::size_t len;  // bytes of the sequence, or of the maximal ill-formed subpart
  bool ok;
};

// Decodes the sequence at s[i], which is not ASCII, by the well-formed byte
// table of Unicode (table 3-7). On error, len covers the longest prefix that
// could still have become valid, which is what gets one U+FFFD.
Step step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  unsigned char lo = 0x80, hi = 0xBF;
  int need;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {j - i, false};
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lo || c > hi) return {j - i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {j - i, true};
}

// Skips ASCII eight bytes at a time; returns the index of the first non-ASCII byte.
std::size_t skipASCII(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & highBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Length of the longest valid prefix.
std::size_t validPrefix(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    i = skipASCII(s, i);
    if (i == s.size()) return i;
    Step st = step(s, i);
    if (!st.ok) return i;
    i += st.len;
  }
}

}  // namespace

bool validUTF8(std::string_view s) { return validPrefix(s) == s.size(); }

std::size_t countCodePoints(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t next = skipASCII(s, i);
    count += next - i;
    i = next;
    if (i == s.size()) return count;
    Step st = step(s, i);
    count += st.ok ? 1 : st.len;
    i += st.len;
  }
}

std::string repairUTF8(std::string_view s) {
  std::size_t good = validPrefix(s);
  if (good == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  for (;;) {
    out.append(s.substr(i, good));
    i += good;
    if (i == s.size()) return out;
    i += step(s, i).len;
    out.append("\xEF\xBF\xBD");
    good = validPrefix(s.substr(i));
  }
}

bool misleadingCodePoint(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

std::string escapeMisleading(std::string_view s) {
  const std::string repaired = repairUTF8(s);
  std::string out;
  out.reserve(repaired.size());
  std::size_t pos = 0;
  while (pos < repaired.size()) {
    const std::size_t start = pos;
    const char32_t c = nextCodePoint(repaired, pos);
    if (misleadingCodePoint(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(repaired, start, pos - start);
    }
  }
  return out;
}

}  // namespace quillmar::base
