/*
 * Reads and writes unsigned integers most significant byte first: load* read from a raw pointer,
 * store* overwrite bytes in place, and append* grow a vector. No function checks bounds; the
 * caller must supply 2, 3 or 4 readable or writable bytes.
 */
#pragma once
// Network byte order for the binary formats the transport reads and writes.

#include <cstdint>
#include <vector>

namespace quillmar::rtc::be {

// Bytes 0x01 0x02 load as 0x0102, which is 258.
inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
// The 24-bit value shifted up one byte leaves room for the fourth byte.
inline std::uint32_t load32(const std::uint8_t* p) { return load24(p) << 8 | p[3]; }

inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

inline void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  append16(out, static_cast<std::uint16_t>(v >> 16));
  append16(out, static_cast<std::uint16_t>(v));
}

}  // namespace quillmar::rtc::be
