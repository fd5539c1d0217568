/*
 * Implements the Windows desktop by routing each host request to a helper: screen size through
 * GdiApi, capture plus JPEG encoding for frames, WindowsInput for control messages and
 * WindowsClipboard for text. Every frame path checks the context for cancellation, then holds
 * frameMu_ for the whole capture and encode, because the built-in encoder writes into the shared
 * encoded_ buffer. FrameIfChanged fingerprints the captured pixels and skips encoding when the
 * fingerprint equals the caller's previous one.
 */
#include "platform/windows/desktop.h"

#include "platform/windows/jpeg.h"
#include "platform/windows/monitors.h"

namespace quillmar::platform {

// Delegates with default hooks, so the GDI calls, SendInput and SetCursorPos are the real ones and
// GDI+ encoding is tried first.
WindowsDesktop::WindowsDesktop() : WindowsDesktop(Hooks{}) {}

// gdi_ is a reference, so a GdiApi passed through the hooks must outlive this desktop.
WindowsDesktop::WindowsDesktop(Hooks hooks)
    : gdi_(hooks.gdi ? *hooks.gdi : systemGdi()),
      windowsJPEG_(hooks.windowsJPEG),
      input_(std::move(hooks.send), std::move(hooks.setCursor)) {}

Size WindowsDesktop::Dimensions() {
  return Size{gdi_.getSystemMetrics(SM_CXSCREEN), gdi_.getSystemMetrics(SM_CYSCREEN)};
}

base::Result<host::Device> WindowsDesktop::Info() {
  Size size = Dimensions();
  wchar_t name[256];
  // n starts as the buffer size in characters; on success it holds the name's length without the
  // terminating zero, and on failure host stays empty.
  DWORD n = static_cast<DWORD>(std::size(name));
  std::string host;
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &n)) host = narrow(std::wstring_view(name, n));
  return describeDevice(std::move(host), "Windows", size, DisplayInventory());
}

base::Result<host::Bytes> WindowsDesktop::Frame(const base::ContextPtr& ctx, const host::Preset& preset) {
  Size size = Dimensions();
  // The whole primary monitor, from the virtual screen's origin.
  return FrameInBounds(ctx, preset, host::Rect{0, 0, size.width, size.height});
}

base::Result<host::Bytes> WindowsDesktop::FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                                        const host::Rect& bounds) {
  // Cancellation is checked before waiting for frameMu_.
  if (auto e = ctx->err()) return base::fail(*e);
  std::lock_guard lock(frameMu_);
  return capture(gdi_, bounds, preset.Width, [&](uint8_t* pixels, int width, int height) {
    return encode(ctx, pixels, width, height, preset.Quality);
  });
}

base::Result<host::stampedFrame> WindowsDesktop::FrameIfChanged(const base::ContextPtr& ctx,
                                                                const host::Preset& preset,
                                                                const std::optional<host::Rect>& bounds,
                                                                std::optional<std::uint64_t> since) {
  if (auto e = ctx->err()) return base::fail(*e);
  host::Rect b{};
  if (bounds) {
    b = *bounds;
  } else {
    Size size = Dimensions();
    b = host::Rect{0, 0, size.width, size.height};
  }
  std::lock_guard lock(frameMu_);
  std::optional<std::uint64_t> stamp;
  // stamp is written inside the callback, which runs under frameMu_, and read after capture
  // returns.
  auto jpeg = capture(gdi_, b, preset.Width, [&](uint8_t* pixels, int width, int height) -> base::Result<host::Bytes> {
    stamp = pixelStamp(pixels, width, height);
    // A matching fingerprint yields empty bytes with the same stamp, so the caller can tell
    // "unchanged" from a new frame.
    if (stamp == since) return host::Bytes{};
    return encode(ctx, pixels, width, height, preset.Quality);
  });
  if (!jpeg) return base::fail(jpeg.error());
  return host::stampedFrame{std::move(*jpeg), stamp};
}

base::Result<host::Bytes> WindowsDesktop::encode(const base::ContextPtr& ctx, uint8_t* pixels, int width, int height,
                                                 int64_t quality) {
  if (auto e = ctx->err()) return base::fail(*e);
  // GDI+ reads the pixels untouched; only when it gives nullopt does builtinJPEG run, which swaps
  // the colour bytes in place.
  if (windowsJPEG_) {
    if (auto jpeg = windowsJPEG(pixels, width, height, quality)) return std::move(*jpeg);
  }
  if (auto r = builtinJPEG(pixels, width, height, quality, encoded_); !r) return base::fail(r.error());
  return encoded_;  // a copy: the buffer stays for the next frame
}

std::vector<host::Display> WindowsDesktop::DisplayInventory() { return platform::DisplayInventory(); }

std::optional<host::Rect> WindowsDesktop::DisplayBounds(uintptr_t handle) { return platform::DisplayBounds(handle); }

base::Result<void> WindowsDesktop::Control(const base::ContextPtr& ctx, const host::Control& message) {
  if (auto e = ctx->err()) return base::fail(*e);
  // Only "pointer" needs the screen size; the other messages skip the query.
  Size primary = message.Type == "pointer" ? Dimensions() : Size{};
  // Callers must keep input calls serialised: WindowsInput's held-button set has no lock of its
  // own.
  return input_.control(ctx, message, primary);
}

base::Result<void> WindowsDesktop::PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                                   const host::Control& message) {
  return input_.pointerInBounds(ctx, bounds, message);
}

// Lifts every mouse button still recorded as pressed.
void WindowsDesktop::Release() { input_.release(); }

base::Result<std::string> WindowsDesktop::ClipboardText() { return clipboard_.text(); }

base::Result<void> WindowsDesktop::SetClipboardText(const std::string& text) { return clipboard_.setText(text); }

void WindowsDesktop::SetClipboardOwner(HWND owner) { clipboard_.setOwner(owner); }

}  // namespace quillmar::platform
