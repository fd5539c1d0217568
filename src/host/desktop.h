#pragma once
// The records that cross the desktop boundary and the desktop interface family.
// Only `Desktop` is required; the host asks for every other capability with
// dynamic_cast at the point of use and treats a missing one as unavailable.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::host {

struct Control;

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

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Must fail at once, doing nothing, when ctx is already done.
  virtual base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& message) = 0;
  virtual base::Result<Bytes> Frame(const base::ContextPtr& ctx, const Preset& preset) = 0;
  virtual base::Result<Device> Info() = 0;
  // Releases every button the adapter pressed; safe at any time.
  virtual void Release() = 0;
};

class clipboardDesktop {
 public:
  virtual ~clipboardDesktop() = default;
  virtual base::Result<std::string> ClipboardText() = 0;
  virtual base::Result<void> SetClipboardText(const std::string& text) = 0;
};

class displaySwitchDesktop {
 public:
  virtual ~displaySwitchDesktop() = default;
  // nullopt when the handle is gone or its rectangle is empty.
  virtual std::optional<Rect> DisplayBounds(uintptr_t handle) = 0;
  virtual base::Result<Bytes> FrameInBounds(const base::ContextPtr& ctx, const Preset& preset, const Rect& bounds) = 0;
  virtual base::Result<void> PointerInBounds(const base::ContextPtr& ctx, const Rect& bounds, const host::Control& message) = 0;
};

class displayInventoryProvider {
 public:
  virtual ~displayInventoryProvider() = default;
  // Empty when the monitors cannot be listed.
  virtual std::vector<Display> DisplayInventory() = 0;
};

// Receives one RTP packet; an error stops the stream.
using PacketFn = std::function<base::Result<void>(std::span<const uint8_t> packet)>;

class hardwareVideo {
 public:
  virtual ~hardwareVideo() = default;
  virtual bool HardwareVideoAvailable() = 0;
  virtual base::Result<void> StreamH264(const base::ContextPtr& ctx, const VideoPreset& preset, const PacketFn& packet) = 0;
};

class displayHardwareVideo {
 public:
  virtual ~displayHardwareVideo() = default;
  virtual base::Result<void> StreamH264Display(const base::ContextPtr& ctx, const VideoPreset& preset,
                                               const Rect& bounds, const PacketFn& packet) = 0;
};

class videoSourceReporter {
 public:
  virtual ~videoSourceReporter() = default;
  virtual host::VideoSource VideoSource() = 0;
};

}  // namespace quillmar::host
