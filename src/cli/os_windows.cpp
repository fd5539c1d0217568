#include "cli/os.h"

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "platform/windows/desktop.h"
#include "platform/windows/system.h"
#include "platform/windows/win32.h"

namespace quillmar::cli {

namespace {

std::function<void()>* stopHandler = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stopHandler) (*stopHandler)();
      return TRUE;
    default:
      return FALSE;
  }
}

// A hidden window on a thread of its own: Windows gives the clipboard only
// to a window, and the headless host has none of its own.
class ClipboardOwner {
 public:
  ClipboardOwner() {
    std::promise<HWND> made;
    auto madeF = made.get_future();
    thread_ = std::thread([&made] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuillmarHostClipboard";
      RegisterClassW(&wc);
      HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Quillmar", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                  nullptr);
      made.set_value(hwnd);
      if (!hwnd) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    hwnd_ = madeF.get();
  }
  ~ClipboardOwner() {
    if (hwnd_) PostMessageW(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
};

}  // namespace

std::vector<std::string> startProcess(int, char**) {
  platform::restrictDllSearch();
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  using CommandLineToArgvWFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  auto toArgv = platform::systemProc<CommandLineToArgvWFn>(L"shell32.dll", "CommandLineToArgvW");
  int count = 0;
  LPWSTR* words = toArgv ? toArgv(GetCommandLineW(), &count) : nullptr;
  for (int i = 1; words && i < count; ++i) args.push_back(platform::narrow(words[i]));
  if (words) LocalFree(words);
  return args;
}

void onStopRequest(std::function<void()> stop) {
  // Lives as long as the process: the handler may run at any time.
  stopHandler = new std::function<void()>(std::move(stop));
  SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

bool outputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// A console or a pipe cannot be waited on alike, so one thread reads and
// hands over what it got; it ends with the input or with the process.
struct Input::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool ended = false;

  static void readLoop(const std::shared_ptr<Impl>& self) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    for (;;) {
      std::string got;
      if (console) {
        // The console's own UTF-16, so typed paths keep every character.
        wchar_t buf[256];
        DWORD n = 0;
        if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) break;
        got = platform::narrow(std::wstring_view(buf, n));
      } else {
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
        got.assign(buf, n);
      }
      std::lock_guard lock(self->mu);
      self->pending += got;
      self->cv.notify_all();
    }
    std::lock_guard lock(self->mu);
    self->ended = true;
    self->cv.notify_all();
  }
};

Input::Input() : impl_(std::make_shared<Impl>()) {
  // The reader may outlive this object when the program ends while it waits.
  std::thread([impl = impl_] { Impl::readLoop(impl); }).detach();
}

Input::~Input() = default;

std::optional<std::string> Input::read(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->pending.empty() || impl_->ended; });
  if (!impl_->pending.empty()) return std::exchange(impl_->pending, {});
  if (impl_->ended) return std::nullopt;
  return std::string();
}

void openFolder(const std::filesystem::path& folder) {
  using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  if (auto open = platform::systemProc<ShellExecuteWFn>(L"shell32.dll", "ShellExecuteW")) {
    open(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

std::string homeFolder() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return profile ? platform::narrow(profile) : "";
}

LocalSystem openLocalSystem(const std::filesystem::path& data) {
  LocalSystem s;
  auto desktop = std::make_shared<platform::WindowsDesktop>();
  auto owner = std::make_shared<ClipboardOwner>();
  desktop->SetClipboardOwner(owner->hwnd());
  s.desktop = desktop;
  s.helpers = owner;
  s.addresses = platform::NetworkAddresses();
  s.dataDirectory = data.empty() ? base::pathFromUTF8(platform::DataDirectory()) : data;
  base::makeOwnerOnlyFolder(s.dataDirectory);
  base::restrictToOwner(s.dataDirectory);  // one made earlier, by hand or by an older version
  // The per-user copy; a host given its own data folder (development,
  // tests) runs beside it.
  if (data.empty()) {
    if (auto mutex = platform::SingleInstance()) {
      s.alreadyRunning = mutex->alreadyRunning();
      s.instance = std::make_shared<platform::InstanceMutex>(std::move(*mutex));
    }
  }
  return s;
}

}  // namespace quillmar::cli
