#pragma once
// The portable half of the self-test: the frame size every preset must
// produce, reading a JPEG's size, and the report's shape.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "host/version.h"

namespace quillmar::app {

struct FrameSize {
  int width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The primary monitor's size limited as the capture limits its output:
// at most 1920 wide, then at most 1080 high, keeping the aspect ratio.
FrameSize expectedFrameSize(int width, int height);

// The size in a JPEG's start-of-frame header; none when there is none.
std::optional<FrameSize> jpegSize(std::span<const std::uint8_t> jpeg);

// "%s capture produced %d × %d, expected %d × %d"
std::string captureMismatch(const std::string& preset, FrameSize got, FrameSize want);

inline constexpr const char* appVersion = host::productVersion;

// The full report: keys in alphabetical order, two-space indentation.
std::string reportText(const nlohmann::json& report);

// The branding report, compact: "ok", "window_icons", "hide_restore" and the error.
std::string brandingReport(const std::optional<std::string>& error);

}  // namespace quillmar::app
