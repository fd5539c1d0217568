// quillmar-win-test-window: the Windows program the end-to-end checks of
// quillmar-host.exe aim at, under Wine. One top-level window that paints four
// known colours and reports every button, key and character that reaches it
// as one JSON line on stdout, like the X test window does on Linux.
//
//   quillmar-win-test-window.exe [--width W] [--height H]
//
// Lines out:
//   {"event":"ready","x":..,"y":..,"width":..,"height":..}   shown and painted (screen pixels)
//   {"event":"focus","in":true|false}
//   {"event":"button","down":true|false,"button":1|3,"x":..,"y":..}   window coordinates
//   {"event":"key","down":true|false,"keycode":VK}
//   {"event":"char","text":".."}          what WM_CHAR delivered, as UTF-8
//   {"event":"clipboard","text":".."}     after "clipboard"; "text" is null without text
//   {"event":"copied"}                    after "copy TEXT"
//   {"event":"controls","visible":..,"controls":[{"text":..,"enabled":..},..]}
//                                         after "controls TITLE": another program's window
//                                         of that exact title ("visible":false, no controls
//                                         when there is none) and its controls in order
//   {"event":"clicked","ok":..}           after "click TITLE<tab>TEXT": BM_CLICK posted to the
//                                         control of that exact text in that window
// Commands in (one a line, UTF-8): "focus", "clipboard", "copy TEXT", "controls TITLE",
// "click TITLE<tab>TEXT", "quit". The last two drive Quillmar.exe as a person would.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "json_line.h"

namespace {

constexpr UINT commandMessage = WM_APP + 1;

// The quadrants, top-left, top-right, bottom-left, bottom-right. Fully
// saturated, so JPEG keeps them recognisable.
constexpr COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)};

using quillmar::base::narrow;
using quillmar::base::widen;
using quillmar::e2e::emit;
using quillmar::e2e::jsonText;

// The first half of a character beyond U+FFFF, until WM_CHAR brings the second.
wchar_t highSurrogate = 0;

std::string geometry(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  return "\"x\":" + std::to_string(origin.x) + ",\"y\":" + std::to_string(origin.y) +
         ",\"width\":" + std::to_string(r.right) + ",\"height\":" + std::to_string(r.bottom);
}

void reportClipboard(HWND hwnd) {
  std::string text = "null";
  if (OpenClipboard(hwnd)) {
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
        text = jsonText(narrow(p));
        GlobalUnlock(h);
      }
    }
    CloseClipboard();
  }
  emit("{\"event\":\"clipboard\",\"text\":" + text + "}");
}

void copy(HWND hwnd, const std::string& text) {
  const std::wstring w = widen(text);
  if (!OpenClipboard(hwnd)) return;
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  if (h) {
    std::memcpy(GlobalLock(h), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
  }
  CloseClipboard();
  emit("{\"event\":\"copied\"}");
}

std::vector<HWND> childrenOf(HWND top) {
  std::vector<HWND> all;
  if (!top) return all;
  EnumChildWindows(
      top,
      [](HWND child, LPARAM l) {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

std::string textOf(HWND h) {
  wchar_t text[1024] = {};
  GetWindowTextW(h, text, 1024);
  return narrow(text);
}

void reportControls(const std::string& title) {
  HWND top = FindWindowW(nullptr, widen(title).c_str());
  std::string list;
  for (HWND h : childrenOf(top)) {
    if (!list.empty()) list += ",";
    list += "{\"text\":" + jsonText(textOf(h)) + ",\"enabled\":" + (IsWindowEnabled(h) ? "true" : "false") + "}";
  }
  emit(std::string("{\"event\":\"controls\",\"visible\":") + (top && IsWindowVisible(top) ? "true" : "false") +
       ",\"controls\":[" + list + "]}");
}

void clickControl(const std::string& titleAndText) {
  const auto tab = titleAndText.find('\t');
  bool ok = false;
  if (tab != std::string::npos) {
    const std::string text = titleAndText.substr(tab + 1);
    for (HWND h : childrenOf(FindWindowW(nullptr, widen(titleAndText.substr(0, tab)).c_str()))) {
      if (textOf(h) != text) continue;
      ok = PostMessageW(h, BM_CLICK, 0, 0) != FALSE;
      break;
    }
  }
  emit(std::string("{\"event\":\"clicked\",\"ok\":") + (ok ? "true" : "false") + "}");
}

void command(HWND hwnd, const std::string& line) {
  if (line == "quit") {
    DestroyWindow(hwnd);
  } else if (line == "focus") {
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
  } else if (line == "clipboard") {
    reportClipboard(hwnd);
  } else if (line.starts_with("copy ")) {
    copy(hwnd, line.substr(5));
  } else if (line.starts_with("controls ")) {
    reportControls(line.substr(9));
  } else if (line.starts_with("click ")) {
    clickControl(line.substr(6));
  }
}

void button(bool down, int which, LPARAM lp) {
  const int x = static_cast<short>(LOWORD(lp)), y = static_cast<short>(HIWORD(lp));
  emit(std::string("{\"event\":\"button\",\"down\":") + (down ? "true" : "false") + ",\"button\":" +
       std::to_string(which) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}");
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r{};
      GetClientRect(hwnd, &r);
      const int midX = r.right / 2, midY = r.bottom / 2;
      const RECT parts[4] = {{0, 0, midX, midY}, {midX, 0, r.right, midY}, {0, midY, midX, r.bottom},
                             {midX, midY, r.right, r.bottom}};
      for (int i = 0; i < 4; ++i) {
        HBRUSH b = CreateSolidBrush(colours[i]);
        FillRect(dc, &parts[i], b);
        DeleteObject(b);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: button(true, 1, lp); return 0;
    case WM_LBUTTONUP: button(false, 1, lp); return 0;
    case WM_RBUTTONDOWN: button(true, 3, lp); return 0;
    case WM_RBUTTONUP: button(false, 3, lp); return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      emit(std::string("{\"event\":\"key\",\"down\":") + (msg == WM_KEYDOWN ? "true" : "false") +
           ",\"keycode\":" + std::to_string(wp) + "}");
      return 0;
    case WM_CHAR: {
      const auto unit = static_cast<wchar_t>(wp);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate = unit;
        return 0;
      }
      std::wstring text;
      if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate) text += highSurrogate;
      highSurrogate = 0;
      text += unit;
      emit("{\"event\":\"char\",\"text\":" + jsonText(narrow(text)) + "}");
      return 0;
    }
    case WM_SETFOCUS: emit("{\"event\":\"focus\",\"in\":true}"); return 0;
    case WM_KILLFOCUS: emit("{\"event\":\"focus\",\"in\":false}"); return 0;
    case commandMessage: {
      auto* line = reinterpret_cast<std::string*>(lp);
      command(hwnd, *line);
      delete line;
      return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Reads commands on a thread of its own and hands each line to the window.
void readCommands(HWND hwnd) {
  std::string pending;
  char buf[256];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    pending.append(buf, n);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      PostMessageW(hwnd, commandMessage, 0, reinterpret_cast<LPARAM>(new std::string(line)));
    }
  }
  // The end of the input is "quit": nothing is left running after the test.
  PostMessageW(hwnd, commandMessage, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
}

}  // namespace

int main(int argc, char** argv) {
  int width = 640, height = 480;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--width") == 0) width = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--height") == 0) height = std::atoi(argv[i + 1]);
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = &proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"QuillmarE2EWindow";
  RegisterClassW(&wc);
  // Away from the corner, so a pointer at (0, 0) is not on it.
  HWND hwnd = CreateWindowExW(0, L"QuillmarE2EWindow", L"Quillmar end-to-end", WS_POPUP | WS_VISIBLE, 100, 80, width,
                              height, nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "win-test-window: the window could not be made\n");
    return 1;
  }
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  emit("{\"event\":\"ready\"," + geometry(hwnd) + "}");
  std::thread(readCommands, hwnd).detach();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
