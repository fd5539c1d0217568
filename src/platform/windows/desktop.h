#pragma once
// The Windows desktop: one object implementing every desktop capability the
// host asks for, with GDI capture, SendInput, the clipboard and the monitor
// list.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/desktop.h"
#include "platform/windows/capture.h"
#include "platform/windows/clipboard.h"
#include "platform/windows/geometry.h"
#include "platform/windows/input.h"
#include "protocol/control.h"
#include "video/stream.h"

namespace quillmar::platform {

class WindowsDesktop final : public host::Desktop,
                             public host::clipboardDesktop,
                             public host::displaySwitchDesktop,
                             public host::displayInventoryProvider,
                             public host::hardwareVideo,
                             public host::displayHardwareVideo,
                             public host::videoSourceReporter,
                             public host::lanDesktop,
                             public host::changeAwareDesktop {
 public:
  // Seams for tests; the defaults are the real Windows calls.
  struct Hooks {
    const GdiApi* gdi = nullptr;
    WindowsInput::SendFn send{};
    WindowsInput::CursorFn setCursor{};
    bool windowsJPEG = true;  // false: every frame from the built-in encoder
  };

  WindowsDesktop();
  explicit WindowsDesktop(Hooks hooks);
  WindowsDesktop(const WindowsDesktop&) = delete;
  WindowsDesktop& operator=(const WindowsDesktop&) = delete;

  // host::Desktop
  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& message) override;
  base::Result<host::Bytes> Frame(const base::ContextPtr& ctx, const host::Preset& preset) override;
  base::Result<host::Device> Info() override;
  void Release() override;

  // host::clipboardDesktop
  base::Result<std::string> ClipboardText() override;
  base::Result<void> SetClipboardText(const std::string& text) override;
  // The window the clipboard is opened with (the application's main window).
  void SetClipboardOwner(HWND owner);

  // host::displaySwitchDesktop
  std::optional<host::Rect> DisplayBounds(uintptr_t handle) override;
  base::Result<host::Bytes> FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                          const host::Rect& bounds) override;
  base::Result<void> PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                     const host::Control& message) override;

  // host::displayInventoryProvider
  std::vector<host::Display> DisplayInventory() override;

  // host::changeAwareDesktop: GDI says nothing of changes, so the captured
  // pixels are fingerprinted and only a new fingerprint is encoded.
  base::Result<host::stampedFrame> FrameIfChanged(const base::ContextPtr& ctx, const host::Preset& preset,
                                                  const std::optional<host::Rect>& bounds,
                                                  std::optional<std::uint64_t> since) override;

  // H.264 through FFmpeg (gdigrab, or ddagrab for the whole screen); FFmpeg
  // is found as encoderPath() says, in the data folder and at this configured
  // path (may be empty).
  void setVideoEncoder(std::string configuredPath);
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

  // The primary monitor's size; its top-left corner is the virtual screen's origin.
  Size Dimensions();

  // Buttons pressed and not yet released; for tests.
  const std::set<std::string>& held() const { return input_.held(); }

 private:
  base::Result<host::Bytes> encode(const base::ContextPtr& ctx, uint8_t* pixels, int width, int height,
                                   int64_t quality);

  const GdiApi& gdi_;
  bool windowsJPEG_;
  std::mutex frameMu_;
  host::Bytes encoded_;  // under frameMu_: the built-in encoder's reused buffer
  WindowsInput input_;   // serialised by the host's input lock
  WindowsClipboard clipboard_;

  std::string ffmpeg();
  std::mutex videoSettingsMu_;
  std::string videoConfigured_;  // under videoSettingsMu_
  video::RememberedVideoSource videoSource_;
};

}  // namespace quillmar::platform
