/*
 * Loads DLLs from the system directory only, and limits later DLL searches to that directory.
 */
#include "platform/windows/win32.h"

namespace quillmar::platform {

HMODULE systemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool restrictDllSearch() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

}  // namespace quillmar::platform
