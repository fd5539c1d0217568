#pragma once
// The records that cross the desktop boundary and reach the controller as
// JSON: screen rectangles, quality presets, displays and the device summary.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillmar::protocol {

using Bytes = std::vector<uint8_t>;

// Virtual-screen physical pixels; Min inclusive, Max exclusive.
struct Rect {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int64_t width() const { return MaxX - MinX; }
  int64_t height() const { return MaxY - MinY; }
  bool empty() const { return MaxX <= MinX || MaxY <= MinY; }
  bool operator==(const Rect&) const = default;
};

struct Preset {
  int64_t FPS = 0;
  int64_t Width = 0;
  int64_t Quality = 0;
  bool operator==(const Preset&) const = default;
};

struct VideoPreset {
  int64_t Width = 0, Height = 0, FPS = 0, Kbps = 0;
};

struct VideoSource {
  std::string Encoder{};
  std::string CaptureBackend{};
  int64_t RequestedWidth = 0, RequestedHeight = 0;
};

struct Display {
  int64_t Width = 0;
  int64_t Height = 0;
  bool Primary = false;
  std::string ID{};             // "id", left out when empty
  uintptr_t NativeHandle = 0; // never serialised
  bool operator==(const Display&) const = default;
};

struct Device {
  std::string Name{};
  std::string Platform{};
  std::string Resolution{};            // "resolution", left out when empty
  std::vector<Display> Displays{};     // "displays", left out when empty
  bool DisplayRefresh = false;       // left out when false
  bool PresentationStart = false;    // left out when false
  bool KeyboardFunctionKeys = false; // left out when false
};

void to_json(nlohmann::json& j, const Display& d);
void to_json(nlohmann::json& j, const Device& d);

}  // namespace quillmar::protocol
