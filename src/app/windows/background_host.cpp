/*
 * Manages a tray icon for one window and decides what a close request does. attachTray first adds
 * the icon with only its callback message, then sets the picture, tip and version 4, and deletes
 * the icon again if either later step fails. filter takes WM_CLOSE and the tray callback message:
 * while an icon is attached and quit() has not been called, a close only hides the window. quit()
 * sets a flag and then sends WM_CLOSE synchronously, so filter takes the closing path: remove the
 * icon, run the quit callback, destroy the window. Free helpers load the icon resource and bring
 * an existing window with the host title forward.
 */
#include "app/windows/background_host.h"

#include <shellapi.h>

#include <cwchar>

namespace quillmar::app::windows {

namespace {

constexpr UINT trayMessage = WM_APP + 40;
constexpr UINT trayID = 1;
constexpr UINT openCommand = 1, quitCommand = 2;

// Every Shell_NotifyIconW call names the icon by this window and trayID, so add, modify, version
// and delete all reach the same icon.
NOTIFYICONDATAW iconData(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = trayID;
  return d;
}

// Reads GetLastError at once, so callers build the error straight after the failing call and
// before any cleanup call.
base::Error windowsError(const char* step) {
  return base::Error(std::string(step) + " failed: Windows error " + std::to_string(GetLastError()));
}

}  // namespace

HICON loadAppIcon(int size) {
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

void restoreHostWindow(HWND window) {
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

bool reopenRunningHost() {
  HWND found = FindWindowW(nullptr, hostWindowTitle);
  if (!found) return false;
  restoreHostWindow(found);
  return true;
}

BackgroundHost::BackgroundHost(HWND window, HICON icon, std::function<void()> onQuit)
    : window_(window), icon_(icon), onQuit_(std::move(onQuit)) {}

BackgroundHost::~BackgroundHost() { removeTray(); }

base::Result<void> BackgroundHost::attachTray() {
  auto d = iconData(window_);
  d.uFlags = NIF_MESSAGE;
  d.uCallbackMessage = trayMessage;
  // The add carries only the callback message; the picture, tip and version follow in separate
  // calls.
  if (!Shell_NotifyIconW(NIM_ADD, &d)) return base::fail(windowsError("adding the tray icon"));
  d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.hIcon = icon_;
  std::wcsncpy(d.szTip, L"Quillmar \u2014 running", std::size(d.szTip) - 1);
  // The && below runs the version step only when this modify succeeded.
  bool ok = Shell_NotifyIconW(NIM_MODIFY, &d);
  // Version 4: menus and balloon clicks arrive as NIN_* and WM_CONTEXTMENU.
  d.uVersion = NOTIFYICON_VERSION_4;
  ok = ok && Shell_NotifyIconW(NIM_SETVERSION, &d);
  if (!ok) {
    auto e = windowsError("setting up the tray icon");
    // The delete needs only the window and id, so no other fields are marked valid.
    d.uFlags = 0;
    Shell_NotifyIconW(NIM_DELETE, &d);
    return base::fail(e);
  }
  // Set only after all three steps succeed, and a failed setup deletes the icon, so tray_ false
  // means no icon is registered.
  tray_ = true;
  return {};
}

void BackgroundHost::removeTray() {
  // Both the destructor and the closing path call this, so a second call does nothing.
  if (!tray_) return;
  auto d = iconData(window_);
  Shell_NotifyIconW(NIM_DELETE, &d);
  tray_ = false;
}

void BackgroundHost::show() {
  ShowWindow(window_, SW_SHOW);
  restoreHostWindow(window_);
}

void BackgroundHost::quit() {
  // The flag is set before the synchronous send, so filter takes the closing path instead of
  // hiding.
  quitting_ = true;
  SendMessageW(window_, WM_CLOSE, 0, 0);
}

base::Result<void> BackgroundHost::notify(const std::string& title, const std::string& text) {
  // The balloon is a modify of the existing icon, so without one there is nothing to carry it.
  if (!tray_) return base::fail("no tray icon");
  auto d = iconData(window_);
  d.uFlags = NIF_INFO;
  d.dwInfoFlags = NIIF_INFO;
  // The struct is zeroed and at most size-1 characters are copied, so the last slot stays a
  // terminator; longer text is cut short.
  std::wcsncpy(d.szInfoTitle, platform::widen(title).c_str(), std::size(d.szInfoTitle) - 1);
  std::wcsncpy(d.szInfo, platform::widen(text).c_str(), std::size(d.szInfo) - 1);
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return base::fail(windowsError("showing the notification"));
  return {};
}

void BackgroundHost::showMenu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, openCommand, L"Open Quillmar");
  AppendMenuW(menu, MF_STRING, quitCommand, L"Quit Quillmar");
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the owner is in front.
  SetForegroundWindow(window_);
  // TPM_RETURNCMD returns the chosen id (0 when the menu is dismissed), and TPM_NONOTIFY stops a
  // WM_COMMAND, so the choice is acted on here after the menu is gone.
  const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
  DestroyMenu(menu);
  if (chosen == openCommand) show();
  if (chosen == quitCommand) quit();
}

std::optional<LRESULT> BackgroundHost::filter(UINT message, WPARAM, LPARAM l) {
  if (message == WM_CLOSE) {
    if (tray_ && !quitting_) {
      ShowWindow(window_, SW_HIDE);
      return 0;
    }
    removeTray();
    if (onQuit_) onQuit_();
    DestroyWindow(window_);
    return 0;
  }
  if (message == trayMessage) {
    // With version 4, the low word of lParam carries the event code.
    switch (LOWORD(l)) {
      case WM_LBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT:
      case NIN_BALLOONUSERCLICK:
        show();
        break;
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        showMenu();
        break;
      default:
        break;
    }
    return 0;
  }
  // Anything else goes on to the owner's own handling.
  return std::nullopt;
}

}  // namespace quillmar::app::windows
