#include "platform/windows/win32.h"

#include "base/utf16.h"

namespace quillmar::platform {

std::wstring widen(std::string_view utf8) {
  std::u16string u = base::toUTF16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view utf16) {
  return base::fromUTF16(std::u16string(utf16.begin(), utf16.end()));
}

HMODULE systemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool restrictDllSearch() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

}  // namespace quillmar::platform
