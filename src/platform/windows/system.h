#pragma once
// The small system queries the application needs before the host starts:
// addresses to offer, where data lives, and whether a copy already runs.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/addresses.h"
#include "platform/windows/win32.h"

namespace quillmar::platform {

// Private IPv4 addresses, best first, never empty (chooseNetworkAddresses).
std::vector<std::string> NetworkAddresses();

// %LOCALAPPDATA%\Quillmar\data, else under %APPDATA%; only computed.
std::string DataDirectory();
std::string dataDirectoryFor(const std::string& localAppData, const std::string& appData);

inline constexpr const wchar_t* instanceMutexName = L"Local\\Quillmar.Desktop.v1";

// The per-user instance mutex. windowsError is 0 for a new mutex and
// ERROR_ALREADY_EXISTS (183) when another copy made it first; the caller then
// closes the handle and does not run.
struct InstanceMutex {
  UniqueHandle handle;
  DWORD windowsError = 0;
  bool alreadyRunning() const { return windowsError == ERROR_ALREADY_EXISTS; }
};

// Windows' error code of a failed call, for callers that tell codes apart.
struct WindowsErrorDetail : base::ErrorDetail {
  explicit WindowsErrorDetail(DWORD c) : code(c) {}
  DWORD code;
};

// Fails only when the mutex could be neither created nor opened.
base::Result<InstanceMutex> SingleInstance();

}  // namespace quillmar::platform
