// System queries, monitors and the shell: the ordering and formatting rules
// with injected lists, and the real calls.
#include "platform/windows/system.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "platform/windows/monitors.h"
#include "platform/windows/shell.h"
#include "platform/windows/test_window.h"

namespace quillmar::platform {
namespace {

TEST(Win32Text, WideStringsAreUTF16) {
  EXPECT_EQ(widen("h\u00e9\U0001F600"), L"h\u00e9\U0001F600");
  EXPECT_EQ(narrow(L"h\u00e9\U0001F600"), "h\u00e9\U0001F600");
}

using Strings = std::vector<std::string>;

TEST(ChooseNetworkAddresses, DefaultRouteFirstThenPrivateIPv4InAdapterOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> route;
    Strings interfaces;
    Strings want;
  };
  const Case cases[] = {
      {"default route first, not twice", "192.168.1.20",
       {"127.0.0.1/8", "192.168.1.20/24", "10.0.0.5/8", "fe80::1/64"}, {"192.168.1.20", "10.0.0.5"}},
      {"a public default route is left out", "203.0.113.7",
       {"203.0.113.7/24", "172.16.4.2/12", "10.1.2.3/16"}, {"172.16.4.2", "10.1.2.3"}},
      {"link-local and loopback only", std::nullopt, {"169.254.10.20/16", "127.0.0.1/8", "::1/128"}, {"127.0.0.1"}},
      {"no addresses at all", std::nullopt, {}, {"127.0.0.1"}},
      {"shared carrier space is not private", "100.64.0.9", {"100.64.0.9/10"}, {"127.0.0.1"}},
      {"private IPv6 is never offered", std::nullopt, {"fd00::1/64", "192.168.0.3/24"}, {"192.168.0.3"}},
      {"IPv4-mapped IPv6 counts as IPv4", std::nullopt, {"::ffff:10.9.8.7/104"}, {"10.9.8.7"}},
      {"entries without a usable prefix are skipped", std::nullopt,
       {"10.0.0.1", "10.0.0.2/", "10.0.0.3/x", "10.0.0.4/33", "not-an-ip/8", "10.0.0.5/8"}, {"10.0.0.5"}},
      {"duplicates among adapters", std::nullopt, {"10.0.0.5/8", "10.0.0.5/24"}, {"10.0.0.5"}},
      {"range edges", std::nullopt, {"172.15.255.255/16", "172.31.255.255/12", "172.32.0.1/16", "192.169.0.1/16"},
       {"172.31.255.255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseNetworkAddresses(c.route, c.interfaces), c.want);
  }
}

TEST(NetworkAddresses, ListsPrivateIPv4OrLoopback) {
  auto list = NetworkAddresses();
  ASSERT_FALSE(list.empty());
  for (const auto& a : list) {
    auto ip = base::parseIP(a);
    ASSERT_TRUE(ip) << a;
    EXPECT_TRUE(ip->isIPv4()) << a;
    // Loopback only ever as the single fallback.
    EXPECT_TRUE(ip->isPrivate() || (a == "127.0.0.1" && list.size() == 1)) << a;
  }
}

TEST(DataDirectory, LocalAppDataElseRoamingElseRelative) {
  EXPECT_EQ(dataDirectoryFor("C:\\Users\\ana\\AppData\\Local", "C:\\Users\\ana\\AppData\\Roaming"),
            "C:\\Users\\ana\\AppData\\Local\\Quillmar\\data");
  EXPECT_EQ(dataDirectoryFor("", "C:\\Users\\ana\\AppData\\Roaming"),
            "C:\\Users\\ana\\AppData\\Roaming\\Quillmar\\data");
  EXPECT_EQ(dataDirectoryFor("D:\\Local\\", ""), "D:\\Local\\Quillmar\\data");
  EXPECT_EQ(dataDirectoryFor("D:\\", ""), "D:\\Quillmar\\data");
  EXPECT_EQ(dataDirectoryFor("", ""), "Quillmar\\data");
}

// Sets an environment variable for one test; puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(name, old, 32768);
    if (n > 0) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(DataDirectory, ReadsTheEnvironment) {
  {
    ScopedEnv local(L"LOCALAPPDATA", L"C:\\Local \u00e9");
    ScopedEnv roaming(L"APPDATA", L"C:\\Roaming");
    EXPECT_EQ(DataDirectory(), "C:\\Local \u00e9\\Quillmar\\data");
  }
  {
    ScopedEnv local(L"LOCALAPPDATA", nullptr);
    ScopedEnv roaming(L"APPDATA", L"C:\\Roaming");
    EXPECT_EQ(DataDirectory(), "C:\\Roaming\\Quillmar\\data");
  }
  {
    ScopedEnv local(L"LOCALAPPDATA", L"");
    ScopedEnv roaming(L"APPDATA", nullptr);
    EXPECT_EQ(DataDirectory(), "Quillmar\\data");
  }
}

TEST(SingleInstance, TheSecondCopyFindsTheFirst) {
  auto first = SingleInstance();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->handle);
  EXPECT_EQ(first->windowsError, 0u);
  EXPECT_FALSE(first->alreadyRunning());

  auto second = SingleInstance();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->handle);  // Windows still hands out a handle
  EXPECT_EQ(second->windowsError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(second->alreadyRunning());

  // Once every handle is closed the mutex is gone and a new start is first again.
  first->handle.reset();
  second->handle.reset();
  auto again = SingleInstance();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->alreadyRunning());
}

TEST(SystemLibraries, LoadOnlyFromTheSystemDirectory) {
  EXPECT_TRUE(restrictDllSearch());
  EXPECT_NE(systemLibrary(L"gdiplus.dll"), nullptr);
  EXPECT_EQ(systemLibrary(L"quillmar-no-such-library.dll"), nullptr);
  EXPECT_NE(systemProc<decltype(&::GetDC)>(L"user32.dll", "GetDC"), nullptr);
  EXPECT_EQ(systemProc<decltype(&::GetDC)>(L"user32.dll", "NoSuchProcedure"), nullptr);
}

TEST(Monitors, ListThePrimaryWithItsRectangle) {
  auto displays = DisplayInventory();
  ASSERT_FALSE(displays.empty());
  EXPECT_TRUE(displays[0].Primary);
  EXPECT_EQ(displays[0].Width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(displays[0].Height, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_TRUE(displays[0].ID.empty());
  for (size_t i = 1; i < displays.size(); ++i) EXPECT_FALSE(displays[i].Primary);

  auto bounds = DisplayBounds(displays[0].NativeHandle);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (host::Rect{0, 0, displays[0].Width, displays[0].Height}));
  // The same handle Windows gives for the origin.
  EXPECT_EQ(displays[0].NativeHandle,
            reinterpret_cast<uintptr_t>(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL)));
}

TEST(Monitors, AnUnknownHandleHasNoBounds) {
  EXPECT_FALSE(DisplayBounds(0));
  EXPECT_FALSE(DisplayBounds(0x7ff0dead));
  EXPECT_FALSE(readMonitorBounds(0x7ff0dead));
}

TEST(ShellResult, FormatsFailuresAsStepAndStatus) {
  EXPECT_TRUE(shellResult("Anything", S_OK));
  EXPECT_TRUE(shellResult("Anything", S_FALSE));
  EXPECT_TRUE(shellResult("Anything", 0x7fffffff));
  struct Case {
    HRESULT status;
    const char* want;
  };
  const Case cases[] = {
      {static_cast<HRESULT>(0x80070002), "Load Quillmar shortcut: Windows error 0x80070002"},
      {E_FAIL, "Load Quillmar shortcut: Windows error 0x80004005"},
      {E_NOINTERFACE, "Load Quillmar shortcut: Windows error 0x80004002"},
      {static_cast<HRESULT>(0x80000000), "Load Quillmar shortcut: Windows error 0x80000000"},
      {static_cast<HRESULT>(0xFFFFFFFF), "Load Quillmar shortcut: Windows error 0xffffffff"},
  };
  for (const auto& c : cases) {
    auto r = shellResult("Load Quillmar shortcut", c.status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Shell, SetsTheTaskbarIdentity) {
  ASSERT_TRUE(setTaskbarIdentity());
  PWSTR id = nullptr;
  HRESULT hr = GetCurrentProcessExplicitAppUserModelID(&id);
  if (testing::onWine() && hr == E_NOTIMPL) return;  // Wine keeps the id but cannot read it back
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(std::wstring(id), L"Quillmar.Desktop");
  CoTaskMemFree(id);
}

std::wstring tempPath(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + name;
}

std::wstring thisProgram() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Makes a shortcut to this program, as an installer would.
HRESULT makeShortcut(const std::wstring& path) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr;
  {
    ComPtr<IShellLinkW> link;
    hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid());
    if (SUCCEEDED(hr)) hr = link->SetPath(thisProgram().c_str());
    ComPtr<IPersistFile> file;
    if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, file.putVoid());
    if (SUCCEEDED(hr)) hr = file->Save(path.c_str(), TRUE);
  }
  CoUninitialize();
  return hr;
}

struct ShortcutContents {
  std::wstring target;
  std::wstring appID;
};

std::optional<ShortcutContents> readShortcut(const std::wstring& path) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<ShortcutContents> out;
  {
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid())) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.putVoid())) &&
        SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
      ShortcutContents c;
      wchar_t target[MAX_PATH] = {};
      link->GetPath(target, MAX_PATH, nullptr, 0);
      c.target = target;
      ComPtr<IPropertyStore> store;
      if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, store.putVoid()))) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(store->GetValue(PKEY_AppUserModel_ID, &value)) && value.vt == VT_LPWSTR) {
          c.appID = value.pwszVal;
        }
        PropVariantClear(&value);
      }
      out = c;
    }
  }
  CoUninitialize();
  return out;
}

TEST(Shell, StampsTheIdentityOntoAnExistingShortcut) {
  const std::wstring path = tempPath(L"quillmar-shortcut-test.lnk");
  DeleteFileW(path.c_str());
  ASSERT_EQ(makeShortcut(path), S_OK);
  auto r = registerShortcut(path);
  ASSERT_TRUE(r) << r.error().text();
  auto after = readShortcut(path);
  DeleteFileW(path.c_str());
  ASSERT_TRUE(after);
  // Saved back as a working shortcut to the same program.
  EXPECT_EQ(CompareStringOrdinal(after->target.c_str(), -1, thisProgram().c_str(), -1, TRUE), CSTR_EQUAL)
      << narrow(after->target);
  // Wine does not store shortcut properties; Windows must.
  if (!testing::onWine()) {
    EXPECT_EQ(after->appID, L"Quillmar.Desktop");
  }
}

TEST(Shell, AMissingShortcutNamesTheLoadStep) {
  const std::wstring path = tempPath(L"quillmar-no-such-shortcut.lnk");
  DeleteFileW(path.c_str());
  auto r = registerShortcut(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Load Quillmar shortcut: Windows error 0x80070002");
}

TEST(Shell, RegistersTheStartMenuShortcut) {
  PWSTR folder = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &folder), S_OK);
  const std::wstring path = std::wstring(folder) + L"\\Quillmar.lnk";
  CoTaskMemFree(folder);
  const bool installed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (installed) {
    EXPECT_TRUE(registerStartMenuShortcut());
    return;
  }
  auto missing = registerStartMenuShortcut();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Load Quillmar shortcut: Windows error 0x80070002");
  // Only inside Wine's throw-away prefix does the test put a shortcut into
  // the Start menu itself.
  if (testing::onWine()) {
    ASSERT_EQ(makeShortcut(path), S_OK);
    auto r = registerStartMenuShortcut();
    DeleteFileW(path.c_str());
    EXPECT_TRUE(r) << r.error().text();
  }
}

}  // namespace
}  // namespace quillmar::platform
