#pragma once
// Windows for the adapter's tests: top-level windows of a known colour at a
// known place, child controls, and a message pump with a hang guard.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace quillmar::testing {

// Wine shows itself through ntdll; some shell properties are not stored there.
inline bool onWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Dispatches this thread's pending messages.
inline void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Pumps messages until done() holds; false when the hang guard ran out.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    pumpMessages();
  }
  return true;
}

// A borderless top-level window filled with one colour. Its messages land in
// the handler first (when set), then in DefWindowProc.
class TestWindow {
 public:
  using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)>;

  TestWindow(RECT where, COLORREF colour, Handler handler = {}) : handler_(std::move(handler)) {
    static const wchar_t* className = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &TestWindow::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = L"QuillmarTestWindow";
      RegisterClassW(&wc);
      return L"QuillmarTestWindow";
    }();
    brush_ = CreateSolidBrush(colour);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, className, L"Quillmar test", WS_POPUP | WS_VISIBLE, where.left, where.top,
                            where.right - where.left, where.bottom - where.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    SetForegroundWindow(hwnd_);
    UpdateWindow(hwnd_);
    pumpMessages();
  }
  ~TestWindow() {
    for (HWND child : children_) DestroyWindow(child);
    if (hwnd_) DestroyWindow(hwnd_);
    DeleteObject(brush_);
    pumpMessages();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  HWND addChild(const wchar_t* cls, const wchar_t* text, DWORD style, RECT where, int id) {
    HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, where.left, where.top,
                                 where.right - where.left, where.bottom - where.top, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                 nullptr);
    children_.push_back(child);
    return child;
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      LRESULT result = 0;
      if (self->handler_ && self->handler_(hwnd, msg, wp, lp, result)) return result;
      if (msg == WM_ERASEBKGND) {
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wp), &r, self->brush_);
        return 1;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  Handler handler_;
  HBRUSH brush_ = nullptr;
  HWND hwnd_ = nullptr;
  std::vector<HWND> children_;
};

}  // namespace quillmar::testing
