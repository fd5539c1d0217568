/*
 * Reads and writes the Windows clipboard as UTF-8 text through the CF_UNICODETEXT format, with
 * size limits on both sides. clipboardTextFromBlock and clipboardBlockFromText convert between a
 * NUL-terminated UTF-16 block and UTF-8 and enforce those limits without any Windows call. text()
 * and setText() open the clipboard for the stored owner window through OpenClipboardScope. Both
 * lock the global memory block only while copying it.
 */
#include "platform/windows/clipboard.h"

#include <cstring>

#include "base/utf16.h"

namespace quillmar::platform {
namespace {

constexpr const char* busyText = "clipboard is busy";
constexpr const char* tooLongText = "clipboard text exceeds 4 KB";

using GlobalSizeFn = SIZE_T(WINAPI*)(HGLOBAL);

GlobalSizeFn globalSize() {
  // Looked up once; if the lookup yields null, text() treats the size as 0 and fails.
  static const GlobalSizeFn fn = systemProc<GlobalSizeFn>(L"kernel32.dll", "GlobalSize");
  return fn;
}

// Opens the clipboard for owner; closed again when it goes.
class OpenClipboardScope {
 public:
  // A null owner never opens the clipboard, so open() returns false and the callers report busy.
  explicit OpenClipboardScope(HWND owner) : open_(owner && OpenClipboard(owner)) {}
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

}  // namespace

base::Result<std::string> clipboardTextFromBlock(const char16_t* block, std::size_t blockBytes) {
  // Example: a 10-byte block holding "hi", a NUL and two more units reads as 5 units, is cut at
  // the NUL and gives "hi". An odd last byte is dropped by the division.
  if (blockBytes < 2 || blockBytes > maxClipboardBlockBytes) return base::fail(tooLongText);
  std::u16string_view units(block, blockBytes / 2);
  if (auto zero = units.find(u'\0'); zero != units.npos) units = units.substr(0, zero);
  std::string text = base::fromUTF16(units);
  // Many three-byte characters fit the UTF-16 limit but not the UTF-8 one.
  if (text.size() > maxClipboardBytes) return base::fail(tooLongText);
  return text;
}

base::Result<std::u16string> clipboardBlockFromText(const std::string& text) {
  // An embedded NUL is refused because a reader stops at the first NUL and would lose the rest.
  if (text.size() > maxClipboardBytes || text.find('\0') != std::string::npos) {
    return base::fail("invalid clipboard text");
  }
  std::u16string units = base::toUTF16(text);
  // CF_UNICODETEXT data must end in a NUL, and this terminator is included in the bytes copied by
  // setText.
  units.push_back(u'\0');
  return units;
}

base::Result<std::string> WindowsClipboard::text() {
  OpenClipboardScope clipboard(owner_.load());
  if (!clipboard.open()) return base::fail(busyText);
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return base::fail("clipboard has no text");
  auto sizeOf = globalSize();
  SIZE_T size = sizeOf ? sizeOf(data) : 0;
  // The size is checked before GlobalLock, so an oversized block is never locked.
  if (size < 2 || size > maxClipboardBlockBytes) return base::fail(tooLongText);
  void* locked = GlobalLock(data);
  if (!locked) return base::fail("clipboard text unavailable");
  // Runs after clipboardTextFromBlock has copied the text out, and before the scope closes the
  // clipboard.
  ScopeExit unlock([&] { GlobalUnlock(data); });
  return clipboardTextFromBlock(static_cast<const char16_t*>(locked), size);
}

base::Result<void> WindowsClipboard::setText(const std::string& text) {
  auto units = clipboardBlockFromText(text);
  if (!units) return base::fail(units.error());
  OpenClipboardScope clipboard(owner_.load());
  if (!clipboard.open()) return base::fail(busyText);

  const SIZE_T bytes = units->size() * sizeof(char16_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return base::fail("clipboard memory unavailable");
  // Frees the block on every failure path until SetClipboardData takes it.
  ScopeExit free([&] { GlobalFree(block); });
  void* locked = GlobalLock(block);
  if (!locked) return base::fail("clipboard memory unavailable");
  std::memcpy(locked, units->data(), bytes);
  GlobalUnlock(block);

  // EmptyClipboard also makes the opening window the clipboard owner, which SetClipboardData
  // needs.
  if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block)) {
    return base::fail("Windows did not accept clipboard text");
  }
  free.dismiss();  // Windows owns the block now
  return {};
}

}  // namespace quillmar::platform
