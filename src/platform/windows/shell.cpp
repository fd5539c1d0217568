/*
 * Gives the process and its Start-menu shortcut the same AppUserModelID, by which Windows groups
 * taskbar buttons. setTaskbarIdentity sets it for the running process; registerStartMenuShortcut
 * finds the Programs folder and passes the shortcut's path to registerShortcut. registerShortcut
 * starts COM, loads the shortcut, writes the ID into its property store, commits and saves, then
 * notifies the shell of the change. Procedures from shell32 are looked up at run time, and every
 * HRESULT passes through shellResult, which turns a failure into a message naming the step.
 */
#include "platform/windows/shell.h"

#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>

#include <cstdio>

namespace quillmar::platform {
namespace {

constexpr CLSID shellLinkClass = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID persistFileInterface = {0x0000010b, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID propertyStoreInterface = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
constexpr PROPERTYKEY appUserModelIDKey = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};
constexpr GUID programsFolder = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};

using SetAppIDFn = HRESULT(WINAPI*)(PCWSTR);
using KnownFolderPathFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
using ChangeNotifyFn = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);

constexpr LONG shellUpdateItem = 0x2000;       // SHCNE_UPDATEITEM
constexpr UINT shellPathFlushNoWait = 0x2005;  // SHCNF_PATHW | SHCNF_FLUSHNOWAIT

// Uninitialises COM on the way out of a successful CoInitializeEx.
struct ComScope {
  // Built only after CoInitializeEx succeeded, including S_FALSE when COM was already initialised
  // on this thread, since each success needs its own CoUninitialize.
  ~ComScope() { CoUninitialize(); }
};

// Returns the executable's full path, or empty on failure or when it needs more than 32768
// characters.
std::wstring modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // n equal to the buffer size means the name was truncated, so the buffer grows.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Sizes go 260, 520, … 33280; at 33280 the loop gives up.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace

base::Result<void> shellResult(const std::string& step, HRESULT status) {
  // Any non-negative HRESULT, S_OK or S_FALSE, counts as success.
  if (status >= 0) return {};
  char text[32];
  // With "#" the "0x" counts toward the width, so E_FAIL prints as "0x80004005".
  std::snprintf(text, sizeof text, "%#08x", static_cast<unsigned>(status));
  return base::fail(step + ": Windows error " + text);
}

base::Result<void> setTaskbarIdentity() {
  auto set = systemProc<SetAppIDFn>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
  // A missing procedure is reported as an ERROR_PROC_NOT_FOUND HRESULT.
  if (!set) return shellResult("SetCurrentProcessExplicitAppUserModelID", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  return shellResult("SetCurrentProcessExplicitAppUserModelID", set(appUserModelID));
}

base::Result<void> registerStartMenuShortcut() {
  auto knownFolder = systemProc<KnownFolderPathFn>(L"shell32.dll", "SHGetKnownFolderPath");
  if (!knownFolder) return shellResult("SHGetKnownFolderPath", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  PWSTR folder = nullptr;
  HRESULT hr = knownFolder(programsFolder, 0, nullptr, &folder);
  ScopeExit freeFolder([&] { CoTaskMemFree(folder); });  // also when the call failed: it may have allocated
  // The path is copied before folder is freed; a null folder gives an empty path.
  std::wstring path = folder ? folder : L"";
  if (auto r = shellResult("SHGetKnownFolderPath", hr); !r) return r;
  // Makes sure shortcutName is appended after a separator.
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  return registerShortcut(path + shortcutName);
}

base::Result<void> registerShortcut(const std::wstring& path) {
  if (auto r = shellResult("CoInitializeEx", CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); !r) return r;
  // Declared before the COM pointers, so they are released before CoUninitialize runs.
  ComScope com;

  ComPtr<IPersistFile> file;
  if (auto r = shellResult("Create ShellLink", CoCreateInstance(shellLinkClass, nullptr, CLSCTX_INPROC_SERVER,
                                                                persistFileInterface, file.putVoid()));
      !r) {
    return r;
  }
  // Loading read-write requires an existing shortcut; a missing one returns this step's error.
  if (auto r = shellResult("Load Quillmar shortcut", file->Load(path.c_str(), STGM_READWRITE)); !r) return r;

  ComPtr<IPropertyStore> store;
  if (auto r = shellResult("Get shortcut property store", file->QueryInterface(propertyStoreInterface, store.putVoid()));
      !r) {
    return r;
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  // PropVariantClear is never called on value, so the borrowed string is not freed.
  value.pwszVal = const_cast<wchar_t*>(appUserModelID);  // borrowed: never cleared
  if (auto r = shellResult("Set shortcut AppUserModelID", store->SetValue(appUserModelIDKey, value)); !r) return r;
  if (auto r = shellResult("Commit shortcut properties", store->Commit()); !r) return r;
  // TRUE makes the saved path the object's current file.
  if (auto r = shellResult("Save Quillmar shortcut", file->Save(path.c_str(), TRUE)); !r) return r;

  // Without SHChangeNotify the shortcut stays saved and no notice is sent.
  if (auto notify = systemProc<ChangeNotifyFn>(L"shell32.dll", "SHChangeNotify")) {
    // Both the shortcut and the executable are announced as updated, without waiting for the
    // shell.
    notify(shellUpdateItem, shellPathFlushNoWait, path.c_str(), nullptr);
    if (std::wstring self = modulePath(); !self.empty()) {
      notify(shellUpdateItem, shellPathFlushNoWait, self.c_str(), nullptr);
    }
  }
  return {};
}

}  // namespace quillmar::platform
