#pragma once
// Plain Unicode text on the Windows clipboard, at most 4096 bytes of UTF-8
// either way. Windows ties an open clipboard to a window: without an owner
// window every operation fails with "clipboard is busy".

#include <atomic>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/windows/win32.h"
#include "protocol/control.h"

namespace quillmar::platform {

using protocol::maxClipboardBytes;
// As many UTF-16 units and the terminating zero.
inline constexpr std::size_t maxClipboardBlockBytes = 2 * maxClipboardBytes + 2;

// The text of a CF_UNICODETEXT block of blockBytes bytes: up to the first
// zero unit, as UTF-8, within the limits.
base::Result<std::string> clipboardTextFromBlock(const char16_t* block, std::size_t blockBytes);

// The UTF-16 units (with the terminating zero) to put on the clipboard.
base::Result<std::u16string> clipboardBlockFromText(const std::string& text);

class WindowsClipboard {
 public:
  void setOwner(HWND owner) { owner_.store(owner); }
  HWND owner() const { return owner_.load(); }

  base::Result<std::string> text();
  base::Result<void> setText(const std::string& text);

 private:
  std::atomic<HWND> owner_{nullptr};
};

}  // namespace quillmar::platform
