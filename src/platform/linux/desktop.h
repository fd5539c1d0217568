#pragma once
// The X11 desktop: one object implementing every desktop capability the host
// asks for. Capture, input, clipboard and monitor queries each use their own X
// connection, so the host's capture and input locks never wait on each other.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop.h"
#include "platform/geometry.h"
#include "protocol/control.h"
#include "video/stream.h"

namespace quillmar::platform {

class FrameGrabber;
class X11Input;
class X11Clipboard;
class X11Connection;

class LinuxDesktop final : public host::Desktop,
                           public host::clipboardDesktop,
                           public host::displaySwitchDesktop,
                           public host::displayInventoryProvider,
                           public host::hardwareVideo,
                           public host::displayHardwareVideo,
                           public host::videoSourceReporter,
                           public host::lanDesktop,
                           public host::changeAwareDesktop {
 public:
  // Empty name: $DISPLAY. Nothing connects until first use, so a desktop can
  // be made before the X server is reachable.
  explicit LinuxDesktop(std::string displayName = {});
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  // host::Desktop
  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& message) override;
  base::Result<host::Bytes> Frame(const base::ContextPtr& ctx, const host::Preset& preset) override;
  base::Result<host::Device> Info() override;
  void Release() override;

  // host::clipboardDesktop
  base::Result<std::string> ClipboardText() override;
  base::Result<void> SetClipboardText(const std::string& text) override;

  // host::displaySwitchDesktop
  std::optional<host::Rect> DisplayBounds(uintptr_t handle) override;
  base::Result<host::Bytes> FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                          const host::Rect& bounds) override;
  base::Result<void> PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                     const host::Control& message) override;

  // host::displayInventoryProvider
  std::vector<host::Display> DisplayInventory() override;

  // host::changeAwareDesktop: the X server's damage reports and the pointer
  // tell whether anything moved, without reading a pixel.
  base::Result<host::stampedFrame> FrameIfChanged(const base::ContextPtr& ctx, const host::Preset& preset,
                                                  const std::optional<host::Rect>& bounds,
                                                  std::optional<std::uint64_t> since) override;

  // H.264 through FFmpeg's x11grab; FFmpeg is found as encoderPath() says,
  // in this data folder and with this configured path (both may be empty).
  void setVideoEncoder(std::string dataDirectory, std::string configuredPath);
  bool HardwareVideoAvailable() override;
  base::Result<void> StreamH264(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                const host::PacketFn& packet) override;
  base::Result<void> StreamH264Display(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                       const host::Rect& bounds, const host::PacketFn& packet) override;
  protocol::VideoSource VideoSource() override;

  // host::lanDesktop
  std::vector<host::NetworkInterface> NetworkInterfaces() override;
  base::Result<void> SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                   std::span<const std::uint8_t> bytes) override;

  // The primary monitor's size; {0, 0} when the display cannot be read.
  Size Dimensions();
  // The primary monitor's rectangle in root-window coordinates.
  std::optional<host::Rect> primaryBounds();

 private:
  // Monitors in root-window coordinates; empty when the display is gone.
  std::vector<MonitorBounds> monitors();

  std::string displayName_;
  std::mutex frameMu_;
  std::unique_ptr<FrameGrabber> grabber_;  // under frameMu_
  std::unique_ptr<X11Input> input_;        // serialised by the host's input lock and its own
  std::unique_ptr<X11Clipboard> clipboard_;
  std::mutex queryMu_;
  std::unique_ptr<X11Connection> query_;  // under queryMu_

  base::Result<void> streamRect(const base::ContextPtr& ctx, const host::VideoPreset& preset, const host::Rect& bounds,
                                const host::PacketFn& packet);
  std::string ffmpeg();
  std::mutex videoSettingsMu_;
  std::string videoData_, videoConfigured_;  // under videoSettingsMu_
  video::RememberedVideoSource videoSource_;
};

}  // namespace quillmar::platform
