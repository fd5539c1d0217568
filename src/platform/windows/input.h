#pragma once
// Synthetic input with SendInput, one event per call, and SetCursorPos for
// absolute positions. The only state is the set of mouse buttons pressed and
// not yet released, so that a session's end can lift them.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "host/desktop.h"
#include "platform/windows/geometry.h"
#include "platform/windows/win32.h"
#include "protocol/control.h"

namespace quillmar::platform {

inline constexpr const char* inputBlockedText = "Windows blocked input to this window";

static_assert(sizeof(INPUT) == 40, "SendInput records are 40 bytes on 64-bit Windows");

// Keys of the extended set: Page Up/Down, End, Home, the arrows, Delete, the
// left Windows key and the volume and media keys.
bool extendedKey(uint16_t virtualKey);

class WindowsInput {
 public:
  // SendInput's shape: returns how many records Windows inserted.
  using SendFn = std::function<UINT(UINT count, const INPUT* records, int recordSize)>;
  using CursorFn = std::function<BOOL(int x, int y)>;

  // Empty functions mean the real SendInput and SetCursorPos.
  explicit WindowsInput(SendFn send = {}, CursorFn setCursor = {});

  // One message on the desktop whose primary monitor is primarySize.
  base::Result<void> control(const base::ContextPtr& ctx, const host::Control& message, Size primarySize);
  base::Result<void> pointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                     const host::Control& message);
  void release();

  base::Result<void> emit(const INPUT& record);
  base::Result<void> mouse(int32_t dx, int32_t dy, DWORD flags, int32_t data);
  base::Result<void> key(uint16_t virtualKey, uint16_t scan, DWORD flags);
  base::Result<void> press(uint16_t virtualKey);
  base::Result<void> button(const std::string& name, bool down);
  base::Result<void> click(const std::string& name);

  const std::set<std::string>& held() const { return held_; }

 private:
  base::Result<void> shortcut(const std::vector<std::string>& keys);
  base::Result<void> text(const base::ContextPtr& ctx, const std::string& text);

  SendFn send_;
  CursorFn setCursor_;
  std::set<std::string> held_;
};

}  // namespace quillmar::platform
