/*
 * Converts between UTF-8 and UTF-16. toUTF16 walks the input with nextCodePoint, which checks each
 * sequence and yields U+FFFD for ill-formed bytes. utf16Units then writes each code point as one
 * unit or a surrogate pair. fromUTF16 joins well-formed surrogate pairs, turns lone surrogates
 * into U+FFFD and encodes through appendUTF8. On Windows, widen and narrow copy the same units to
 * and from wstring.
 */
#include "base/utf16.h"

namespace quillmar::base {
namespace {

// The byte count follows the code point's size: one byte below 0x80, two below 0x800, three below
// 0x10000, four above. For example, U+00E9 gives 0xC3 0xA9.
void appendUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Leads 0x80–0xC1 and 0xF5–0xFF give 0: continuation bytes, overlong two-byte leads, and leads
// past U+10FFFF.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

char32_t nextCodePoint(std::string_view s, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  int n = sequenceLength(lead);
  if (n == 0) {
    ++pos;
    return U'\uFFFD';
  }
  if (n == 1) {
    ++pos;
    return lead;
  }
  // The second byte's range depends on the lead (no overlongs, no
  // surrogates, nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  // Keeps the lead's payload bits: 0x7F >> n is 0x1F for two bytes, 0x0F for three and 0x07 for
  // four.
  char32_t cp = lead & (0x7F >> n);
  std::size_t i = pos + 1;
  for (int k = 1; k < n; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return U'\uFFFD';
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
      // pos stops on the offending byte, so that byte starts the next decode.
      pos = i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

int utf16Units(char32_t cp, char16_t out[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // Example: U+1F600 minus 0x10000 is 0xF600. 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 &
  // 0x3FF is 0x200, giving 0xDE00.
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    char16_t units[2];
    int n = utf16Units(nextCodePoint(utf8, pos), units);
    out.append(units, units + n);
  }
  return out;
}

std::string fromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      appendUTF8(0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUTF8(0xFFFD, out);
    } else {
      appendUTF8(u, out);
    }
  }
  return out;
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
  const std::u16string units = toUTF16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view utf16) { return fromUTF16(std::u16string(utf16.begin(), utf16.end())); }
#endif

}  // namespace quillmar::base
