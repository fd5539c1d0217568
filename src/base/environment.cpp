#include "base/environment.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf16.h"
#else
#include <cstdlib>
#endif

namespace quillmar::base {

#ifdef _WIN32
std::string environmentVariable(const char* name) {
  // The process's own block, which SetEnvironmentVariableW changes (the C
  // runtime's copy does not follow), in wide characters (the narrow form is
  // in the local code page).
  const std::wstring wide = widen(name);
  std::wstring value(260, L'\0');
  // The value can grow between two calls; a few rounds settle it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.assign(n, L'\0');  // n counts the terminating zero here
  }
  return {};
}
#else
std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : std::string();
}
#endif

}  // namespace quillmar::base
