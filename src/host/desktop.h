#pragma once
// The desktop interface family.
// Only `Desktop` is required; the host asks for every other capability with
// dynamic_cast at the point of use and treats a missing one as unavailable.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/lan.h"
#include "protocol/control.h"
#include "protocol/records.h"
#include "rtc/rtp.h"

namespace quillmar::host {

// The host works in the protocol's vocabulary.
using protocol::Bytes;
using protocol::Rect;
using protocol::Preset;
using protocol::VideoPreset;
using protocol::VideoSource;
using protocol::Display;
using protocol::Device;
using protocol::Control;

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

// A picture and what it showed. The stamp is the desktop's own: equal stamps
// mean the same picture (pointer included) in the same bounds.
struct stampedFrame {
  Bytes jpeg;                          // empty: still the picture `since` stamped
  std::optional<std::uint64_t> stamp;  // nullopt: changes cannot be told now
};

// Lets a stream skip capturing or encoding a screen on which nothing moved.
class changeAwareDesktop {
 public:
  virtual ~changeAwareDesktop() = default;
  // Frame (bounds nullopt) or FrameInBounds, except that nothing is encoded
  // and no bytes come back while the picture is still the one `since` stamped.
  virtual base::Result<stampedFrame> FrameIfChanged(const base::ContextPtr& ctx, const Preset& preset,
                                                    const std::optional<Rect>& bounds,
                                                    std::optional<std::uint64_t> since) = 0;
};

class displayInventoryProvider {
 public:
  virtual ~displayInventoryProvider() = default;
  // Empty when the monitors cannot be listed.
  virtual std::vector<Display> DisplayInventory() = 0;
};

// Receives one RTP packet, the callee's to keep; an error stops the stream.
using PacketFn = std::function<base::Result<void>(rtc::RtpPacket packet)>;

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
  virtual protocol::VideoSource VideoSource() = 0;
};

// The PC's network interfaces, and one UDP datagram on its LAN: saved
// records carry the LAN, and a saved PC wakes another on it.
class lanDesktop {
 public:
  virtual ~lanDesktop() = default;
  virtual std::vector<NetworkInterface> NetworkInterfaces() = 0;
  // From fromIP (any port) to toIP:port with broadcasts allowed, within a second.
  virtual base::Result<void> SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                           std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace quillmar::host
