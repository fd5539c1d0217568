#pragma once
// The program's taskbar identity and its Start-menu shortcut.

#include <string>

#include "base/error.h"
#include "platform/windows/win32.h"

namespace quillmar::platform {

inline constexpr const wchar_t* appUserModelID = L"Quillmar.Desktop";
inline constexpr const wchar_t* shortcutName = L"Quillmar.lnk";

// A COM or shell status: 0 or more is success, anything else the error
// "<step>: Windows error 0x" and eight hexadecimal digits.
base::Result<void> shellResult(const std::string& step, HRESULT status);

// Gives this process the application user model id.
base::Result<void> setTaskbarIdentity();

// Stamps the application user model id onto the existing "Quillmar.lnk" in
// the user's Start-menu Programs folder (an installer creates the shortcut).
base::Result<void> registerStartMenuShortcut();

// The same for a shortcut at any path; the steps after the folder look-up.
base::Result<void> registerShortcut(const std::wstring& path);

}  // namespace quillmar::platform
