/*
 * Provides portable helpers for the self-test: the capture size expected for a monitor, the
 * dimensions read from a JPEG's start-of-frame header, a mismatch message and the JSON report
 * texts. They take plain numbers, bytes and JSON, so they can be checked without a screen.
 */
#include "app/self_test_report.h"

#include <algorithm>
#include <cstdio>

namespace quillmar::app {

FrameSize expectedFrameSize(int width, int height) {
  if (width > 1920) {
    // For example, 2560 × 1440 becomes 1920 × 1080. Division truncates, and max keeps a very thin
    // monitor from reaching 0.
    height = std::max(1, height * 1920 / width);
    width = 1920;
  }
  if (height > 1080) {
    // For example, a 1080 × 2400 portrait screen becomes 486 × 1080, since 1080 * 1080 / 2400
    // truncates to 486.
    width = std::max(1, width * 1080 / height);
    height = 1080;
  }
  return {width, height};
}

std::optional<FrameSize> jpegSize(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // The big-endian length counts its own two bytes, so the next marker sits at at + 2 + length.
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (length < 2) return std::nullopt;
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (at + 9 > jpeg.size() || length < 7) return std::nullopt;
      // A precision byte at at + 4 comes before height and width, both big-endian. The check at +
      // 9 covers the bytes through at + 8.
      const int height = (jpeg[at + 5] << 8) | jpeg[at + 6];
      const int width = (jpeg[at + 7] << 8) | jpeg[at + 8];
      return FrameSize{width, height};
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any size
    at += 2 + length;
  }
  return std::nullopt;
}

std::string captureMismatch(const std::string& preset, FrameSize got, FrameSize want) {
  char text[160];
  // snprintf truncates anything beyond 159 bytes, such as a very long preset name.
  std::snprintf(text, sizeof text, "%s capture produced %d \u00d7 %d, expected %d \u00d7 %d", preset.c_str(), got.width,
                got.height, want.width, want.height);
  return text;
}

// nlohmann::json stores object keys sorted, which gives the alphabetical order.
std::string reportText(const nlohmann::json& report) { return report.dump(2); }

std::string brandingReport(const std::optional<std::string>& error) {
  const bool ok = !error;
  // ordered_json keeps insertion order, so the keys read ok, window_icons, hide_restore, then
  // error. All three flags hold the same value.
  nlohmann::ordered_json r{{"ok", ok}, {"window_icons", ok}, {"hide_restore", ok}};
  if (error) r["error"] = *error;
  return r.dump();
}

}  // namespace quillmar::app
