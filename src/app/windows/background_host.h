#pragma once
// The background host: with a tray icon, closing the window only hides it,
// and the icon's menu brings it back or quits for real. Without one, closing
// the window ends the program. Used by the desktop window and the self-test;
// the owning window's procedure hands every message to filter() first.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/windows/win32.h"

namespace quillmar::app::windows {

inline constexpr const wchar_t* hostWindowTitle = L"Quillmar \u2014 Desktop";

// The application icon (resource 2) at this size; null when it is missing.
HICON loadAppIcon(int size);

// ShowWindow SW_RESTORE, then to the foreground.
void restoreHostWindow(HWND window);

// Brings a running instance's window forward; false when there is none.
bool reopenRunningHost();

class BackgroundHost {
 public:
  BackgroundHost(HWND window, HICON icon, std::function<void()> onQuit);
  ~BackgroundHost();
  BackgroundHost(const BackgroundHost&) = delete;
  BackgroundHost& operator=(const BackgroundHost&) = delete;

  base::Result<void> attachTray();
  bool tray() const { return tray_; }
  void show();
  void quit();
  base::Result<void> notify(const std::string& title, const std::string& text);

  // The close and tray messages; a value when the message was handled. Any
  // other message goes on to the window's own handling.
  std::optional<LRESULT> filter(UINT message, WPARAM w, LPARAM l);

 private:
  void removeTray();
  void showMenu();

  HWND window_;
  HICON icon_;
  std::function<void()> onQuit_;
  bool tray_ = false;
  bool quitting_ = false;
};

}  // namespace quillmar::app::windows
