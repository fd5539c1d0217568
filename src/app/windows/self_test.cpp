#include "app/windows/self_test.h"

#include <commctrl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/self_test_report.h"
#include "app/windows/background_host.h"
#include "app/windows/network_picker.h"
#include "base/context.h"
#include "base/file.h"
#include "host/service.h"
#include "platform/windows/desktop.h"
#include "protocol/identifiers.h"

namespace quillmar::app::windows {

namespace {

using namespace std::chrono_literals;

constexpr UINT runPosted = WM_APP + 7;

// A small window of the self-test's own. Messages go to `handler` first;
// functions posted from other threads run on the window's thread.
class TempWindow {
 public:
  using Handler = std::function<std::optional<LRESULT>(UINT, WPARAM, LPARAM)>;

  TempWindow(const wchar_t* title, int width, int height) {
    static const ATOM registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = procedure;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      wc.lpszClassName = L"QuillmarDiagnosticWindow";
      return RegisterClassExW(&wc);
    }();
    (void)registered;
    hwnd = CreateWindowExW(0, L"QuillmarDiagnosticWindow", title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           width, height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  }
  ~TempWindow() {
    if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
  }
  TempWindow(const TempWindow&) = delete;
  TempWindow& operator=(const TempWindow&) = delete;

  HWND child(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id = 0) {
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, hwnd,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  }

  void post(std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    if (!PostMessageW(hwnd, runPosted, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
  }

  // The window's messages until it is destroyed.
  void loop() {
    MSG m;
    while (IsWindow(hwnd) && GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  HWND hwnd = nullptr;
  Handler handler;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE)
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
    auto* self = reinterpret_cast<TempWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == runPosted) {
      std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(l));
      (*f)();
      return 0;
    }
    if (self && self->handler)
      if (auto handled = self->handler(message, w, l)) return *handled;
    if (message == WM_NCDESTROY && self) self->hwnd = nullptr;
    return DefWindowProcW(hwnd, message, w, l);
  }
};

// Events a check waits for, each signalled once.
class Signals {
 public:
  void set(int which) {
    {
      std::lock_guard lock(mu_);
      seen_ |= 1u << which;
    }
    cv_.notify_all();
  }
  // False when the context ended first.
  bool wait(int which, const base::ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    while (!(seen_ & (1u << which))) {
      if (ctx->done()) return false;
      cv_.wait_for(lock, 20ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned seen_ = 0;
};

base::Error deadlineError(const base::ContextPtr& ctx) {
  return ctx->err().value_or(base::Error("context deadline exceeded", base::ErrorKind::deadline_exceeded));
}

// Runs f on the window's thread and waits for it, or for the context.
base::Result<void> onWindowThread(TempWindow& w, const base::ContextPtr& ctx, std::function<base::Result<void>()> f) {
  auto done = std::make_shared<std::promise<base::Result<void>>>();
  auto result = done->get_future();
  w.post([f = std::move(f), done] { done->set_value(f()); });
  while (result.wait_for(20ms) != std::future_status::ready)
    if (ctx->done()) return base::fail(deadlineError(ctx));
  return result.get();
}

bool bothIcons(HWND w) {
  return SendMessageW(w, WM_GETICON, ICON_SMALL, 0) != 0 && SendMessageW(w, WM_GETICON, ICON_BIG, 0) != 0;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(base::pathFromUTF8(path), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

base::Result<void> nativeInputTest() {
  auto [ctx, cancel] = base::withTimeout(base::background(), 8s);
  enum { typed, f2Down, f2Seen, clicked };
  Signals signals;
  constexpr int editID = 1, buttonID = 2;

  TempWindow w(L"Quillmar native diagnostic", 500, 200);
  if (!w.hwnd) return base::fail("the diagnostic window could not be created");
  w.child(L"STATIC", L"Testing input against this temporary window only.", SS_LEFT, 12, 10, 460, 20);
  HWND edit = w.child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP, 12, 40, 460, 26, editID);
  HWND button = w.child(L"BUTTON", L"Diagnostic click target", BS_PUSHBUTTON | WS_TABSTOP, 12, 80, 220, 40, buttonID);
  w.handler = [&](UINT message, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
    if (message == WM_COMMAND && LOWORD(wp) == editID && HIWORD(wp) == EN_CHANGE) {
      wchar_t text[64] = {};
      GetWindowTextW(edit, text, 64);
      if (std::wstring_view(text) == L"Quillmar \u4e16\u754c") signals.set(typed);
    }
    if (message == WM_COMMAND && LOWORD(wp) == buttonID && HIWORD(wp) == BN_CLICKED) signals.set(clicked);
    if (message == WM_DESTROY) PostQuitMessage(0);
    return std::nullopt;
  };
  SetWindowSubclass(
      edit,
      [](HWND h, UINT message, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) -> LRESULT {
        auto* s = reinterpret_cast<Signals*>(data);
        if (message == WM_KEYDOWN && wp == VK_F2) s->set(f2Down);
        if (message == WM_KEYUP && wp == VK_F2) s->set(f2Seen);
        return DefSubclassProc(h, message, wp, lp);
      },
      1, reinterpret_cast<DWORD_PTR>(&signals));

  POINT pointer{};
  GetCursorPos(&pointer);
  platform::WindowsDesktop desktop;
  ShowWindow(w.hwnd, SW_SHOW);

  base::Result<void> result;
  std::thread driver([&, ctx = ctx] {
    result = [&]() -> base::Result<void> {
      auto injected = onWindowThread(w, ctx, [&]() -> base::Result<void> {
        SetForegroundWindow(w.hwnd);
        SetFocus(edit);
        host::Control text;
        text.Type = "text";
        text.Text = "Quillmar \u4e16\u754c";
        if (auto r = desktop.Control(ctx, text); !r) return r;
        host::Control key;
        key.Type = "key";
        key.Key = "f2";
        return desktop.Control(ctx, key);
      });
      if (!injected) return injected;
      if (!signals.wait(typed, ctx)) return base::fail("native Unicode typing did not reach the test field");
      if (!signals.wait(f2Down, ctx) || !signals.wait(f2Seen, ctx))
        return base::fail("native F2 press and release did not reach the test field");
      auto clickedOk = onWindowThread(w, ctx, [&]() -> base::Result<void> {
        RECT r;
        if (!GetWindowRect(button, &r)) return base::fail("test target bounds unavailable");
        const auto screen = desktop.Dimensions();
        host::Control click;
        click.Type = "pointer";
        click.X = static_cast<double>((r.left + r.right) / 2) / static_cast<double>(screen.width - 1);
        click.Y = static_cast<double>((r.top + r.bottom) / 2) / static_cast<double>(screen.height - 1);
        click.Click = true;
        return desktop.Control(ctx, click);
      });
      if (!clickedOk) return clickedOk;
      if (!signals.wait(clicked, ctx)) return base::fail("native pointer click did not reach the test button");
      return {};
    }();
    PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
  });
  w.loop();
  driver.join();
  desktop.Release();
  SetCursorPos(pointer.x, pointer.y);
  return result;
}

base::Result<void> nativeBackgroundHostTest() {
  HICON big = loadAppIcon(GetSystemMetrics(SM_CXICON));
  HICON small = loadAppIcon(GetSystemMetrics(SM_CXSMICON));
  struct Icons {
    HICON big, small;
    ~Icons() {
      if (big) DestroyIcon(big);
      if (small) DestroyIcon(small);
    }
  } icons{big, small};
  if (!big || !small) return base::fail("the application icon could not be loaded");

  TempWindow w(L"Quillmar background diagnostic", 400, 140);
  if (!w.hwnd) return base::fail("the diagnostic window could not be created");
  w.child(L"STATIC", L"Testing close, reopen, and quit.", SS_LEFT, 12, 10, 360, 20);
  SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

  bool quitRan = false;
  BackgroundHost host(w.hwnd, small, [&] { quitRan = true; });
  w.handler = [&](UINT message, WPARAM wp, LPARAM lp) { return host.filter(message, wp, lp); };
  const HWND window = w.hwnd;
  auto result = [&]() -> base::Result<void> {
    if (!bothIcons(window)) return base::fail("Quillmar small and large window icons were not installed");
    if (auto r = host.attachTray(); !r) return r;
    ShowWindow(window, SW_SHOW);
    ShowWindow(window, SW_MINIMIZE);
    if (!IsIconic(window)) return base::fail("Quillmar window did not minimize");
    host.show();
    if (IsIconic(window) || !bothIcons(window))
      return base::fail("Quillmar window icons did not survive minimize and restore");
    SendMessageW(window, WM_CLOSE, 0, 0);
    if (quitRan || !IsWindow(window) || IsWindowVisible(window))
      return base::fail("closing the window did not leave the background host running");
    host.show();
    if (!IsWindowVisible(window) || !bothIcons(window)) return base::fail("the background host window did not reopen");
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (quitRan || !IsWindow(window) || IsWindowVisible(window))
      return base::fail("the system close command did not hide the window and keep the host running");
    host.show();
    host.quit();
    if (!quitRan || IsWindow(window)) return base::fail("quitting did not stop the background host");
    return {};
  }();
  if (!quitRan && IsWindow(window)) host.quit();
  return result;
}

base::Result<void> nativeNetworkPickerTest() {
  TempWindow w(L"Quillmar network diagnostic", 300, 120);
  if (!w.hwnd) return base::fail("the diagnostic window could not be created");
  HWND combo = w.child(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, 10, 10, 200, 200);
  const struct {
    std::vector<std::string> given;
    std::string want;
  } calls[] = {
      {{"192.168.2.5", "192.168.2.6"}, "192.168.2.5"},
      {{"192.168.2.6", "192.168.2.5"}, "192.168.2.5"},
      {{"192.168.3.7"}, "192.168.3.7"},
  };
  for (const auto& c : calls) {
    if (auto r = refreshNetworkPicker(combo, c.given); !r) return r;
    if (pickerText(combo) != c.want) return base::fail("network picker failed to update its selected address");
  }
  return {};
}

int brandingSelfTest(const std::string& reportPath) {
  auto r = nativeBackgroundHostTest();
  const bool written =
      writeFile(reportPath, brandingReport(r ? std::nullopt : std::optional<std::string>(r.error().text())));
  return written && r ? 0 : 1;
}

int selfTest(const std::string& reportPath) {
  nlohmann::json report{{"version", appVersion}, {"platform", "windows"}};
  std::filesystem::path folder;
  auto checks = [&]() -> base::Result<void> {
    // Host start.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    folder = std::filesystem::path(temp) / base::pathFromUTF8("Quillmar-self-test-" + protocol::token().substr(0, 12));
    if (!base::makeOwnerOnlyFolder(folder)) return base::fail("the self-test folder could not be created");
    auto desktop = std::make_shared<platform::WindowsDesktop>();
    host::Config cfg;
    cfg.IP = "127.0.0.1";
    cfg.Directory = folder;
    cfg.Desktop = desktop;
    cfg.DisableOfflinePairing = true;
    auto service = host::Service::New(cfg);
    if (!service) return base::fail(service.error());
    auto started = (*service)->Start();
    (*service)->Close();
    if (!started) return base::fail(started.error());

    // Display.
    auto info = desktop->Info();
    if (!info) return base::fail(info.error());
    report["display"] = info->Resolution;

    // Capture, all presets under one deadline.
    report["capture_modes"] = nlohmann::json::object();
    const auto screen = desktop->Dimensions();
    const FrameSize want = expectedFrameSize(static_cast<int>(screen.width), static_cast<int>(screen.height));
    auto [ctx, cancel] = base::withTimeout(base::background(), 10s);
    for (const auto& named : protocol::qualityPresets) {
      const std::string name(named.name);
      const auto begin = std::chrono::steady_clock::now();
      std::size_t bytes = 0;
      for (int i = 0; i < 8; ++i) {
        auto frame = desktop->Frame(ctx, named.preset);
        if (!frame) return base::fail(frame.error());
        const auto got = jpegSize(*frame).value_or(FrameSize{});
        if (got != want) return base::fail(captureMismatch(name, got, want));
        bytes += frame->size();
      }
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
      report["capture_modes"][name] = {{"width", want.width},
                                       {"height", want.height},
                                       {"target_fps", named.preset.FPS},
                                       {"mean_capture_encode_ms", static_cast<double>(micros) / 8000.0},
                                       {"mean_jpeg_bytes", bytes / 8}};
    }

    if (auto r = nativeInputTest(); !r) return r;
    report["unicode_input"] = true;
    report["pointer_click"] = true;
    if (auto r = nativeBackgroundHostTest(); !r) return r;
    report["background_host"] = true;
    if (auto r = nativeNetworkPickerTest(); !r) return r;
    report["network_picker_refresh"] = true;
    return {};
  }();

  report["ok"] = static_cast<bool>(checks);
  if (!checks) report["error"] = checks.error().text();
  // A report that cannot be written does not change the verdict.
  writeFile(reportPath.empty() ? "Quillmar-self-test.json" : reportPath, reportText(report));
  if (!checks) return 1;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}

}  // namespace quillmar::app::windows
