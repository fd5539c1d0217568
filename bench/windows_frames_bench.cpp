// The Windows frame pipeline at 1920x1080: GDI capture plus JPEG, as the
// Windows host makes every frame, on a desktop-like screen and on a screen of
// noise, through Windows' own encoder (GDI+) and through the built-in one, and
// the capture alone. Run under Wine on a 1920x1080 Xvfb its figures are only
// indicative. Prints figures; asserts nothing.
//
//   windows_frames_bench [--seconds N]     (default 5 per row)

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "cpu_time.h"
#include "platform/windows/capture.h"
#include "platform/windows/desktop.h"
#include "platform/windows/jpeg.h"

using namespace quillmar;
using Clock = std::chrono::steady_clock;

namespace {

// noise gives random 24-bit pixels, which compress far worse than the desktop picture.
enum class Scene { desktop, noise };

// A window over the whole screen showing one picture, so that every capture
// sees the same pixels.
class Cover {
 public:
  // pixels_ holds one 32-bit value per screen pixel, in rows. The window is a topmost, visible
  // popup over the given area, using the default window procedure.
  Cover(int width, int height) : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillmarBenchCover";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
                              nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~Cover() {
    if (window_) DestroyWindow(window_);
  }
  // Copying is deleted because the object owns the window and destroys it.
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

  bool ok() const { return window_ != nullptr; }

  // The fixed seed makes each call draw the same pixels for a scene. In the gradient, red grows
  // with x, green grows with y, and blue stays at 160. For example, x = 960 of 1920 gives red
  // 960*255/1920 = 127.
  void show(Scene scene) {
    std::mt19937 random(7);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        std::uint32_t rgb;
        if (scene == Scene::noise) {
          rgb = random() & 0xffffff;
        } else {
          // A wallpaper gradient with a window of text-like stripes on it.
          const bool inWindow = x > 200 && x < 1400 && y > 120 && y < 900;
          if (!inWindow) {
            rgb = static_cast<std::uint32_t>((x * 255 / width_) << 16 | (y * 255 / height_) << 8 | 160);
          } else if (y < 150) {
            rgb = 0x2b5797;
          } else {
            // Text lines are 11 rows inked in every 18. Columns come in groups of 7 with every
            // ninth group blank, about one pixel in five is skipped at random, and ink stops past
            // 520 in each 700 columns.
            const bool ink = (y % 18) < 11 && ((x / 7) % 9) != 0 && (random() % 5) != 0 && (x % 700) < 520;
            rgb = ink ? 0x202020 : 0xfafafa;
          }
        }
        pixels_[static_cast<std::size_t>(y) * width_ + x] = rgb;
      }
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width_;
    // The negative height makes the bitmap top-down, so row 0 of pixels_ is the top of the window.
    // Each 32-bit value is read as 0x00RRGGBB.
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(window_);
    SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width_), static_cast<DWORD>(height_), 0, 0, 0,
                      static_cast<UINT>(height_), pixels_.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(window_, dc);
    // GdiFlush pushes any batched drawing out before captures begin; pump then handles the
    // window's pending messages.
    GdiFlush();
    pump();
  }

  // Run between timed frames so the window keeps getting its messages.
  void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  int width_, height_;
  std::vector<std::uint32_t> pixels_;
  HWND window_ = nullptr;
};

struct Row {
  double fps = 0, cpuPerFrameMs = 0;
  std::size_t bytes = 0;
};

// Calls frame until the time is up or it returns 0. The CPU time is this thread's only. For
// example, 300 frames in 5.0 s is 60 fps, and 1.5 s of CPU over them is 5.0 ms per frame.
template <typename F>
Row measure(Cover& cover, int seconds, F&& frame) {
  Row row;
  int frames = 0;
  const double cpu0 = bench::threadCpuSeconds();
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const std::size_t n = frame();
    if (n == 0) break;
    // Only the latest frame's size is kept.
    row.bytes = n;
    ++frames;
    if (frames % 10 == 0) cover.pump();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  row.fps = frames / elapsed;
  row.cpuPerFrameMs = frames ? (bench::threadCpuSeconds() - cpu0) * 1000 / frames : 0;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  Cover cover(width, height);
  if (!cover.ok()) {
    std::fprintf(stderr, "The test window could not be made.\n");
    return 1;
  }
  // One desktop uses the default hooks (GDI+), the other the built-in encoder.
  platform::WindowsDesktop gdiplus;
  platform::WindowsDesktop builtin(platform::WindowsDesktop::Hooks{.windowsJPEG = false});
  // The output is 1920 wide at quality 92, as the heading line states.
  const host::Preset preset{60, 1920, 92};
  auto ctx = base::background();

  std::printf("%dx%d screen, output 1920 wide, quality 92, %d s per row; GDI+ %s\n", width, height, seconds,
              platform::gdiplusAvailable() ? "available" : "not available");
  std::printf("%-8s %-16s %7s %9s %12s\n", "screen", "pipeline", "fps", "KB/frame", "CPU/frame ms");
  // Each scene is painted once, and all three rows measure captures of those same pixels.
  for (auto [scene, name] : {std::pair{Scene::desktop, "desktop"}, {Scene::noise, "noise"}}) {
    cover.show(scene);
    auto print = [&](const char* pipeline, const Row& r) {
      std::printf("%-8s %-16s %7.1f %9zu %12.1f\n", name, pipeline, r.fps, r.bytes / 1024, r.cpuPerFrameMs);
      std::fflush(stdout);
    };
    // The encoder passed in produces nothing, so this row times capture and scaling only. Its size
    // is the raw 32-bit screen: 1920*1080*4 = 8294400 bytes, printed as 8100 KB.
    print("capture only", measure(cover, seconds, [&] {
            auto r = platform::capture(platform::systemGdi(), host::Rect{0, 0, width, height}, 1920,
                                       [](std::uint8_t*, int, int) -> base::Result<host::Bytes> { return {}; });
            return r ? static_cast<std::size_t>(width) * height * 4 : 0;
          }));
    for (auto [desktop, pipeline] : {std::pair{&gdiplus, "capture + GDI+"}, {&builtin, "capture + built-in"}}) {
      print(pipeline, measure(cover, seconds, [&, d = desktop] {
              auto r = d->Frame(ctx, preset);
              return r ? r->size() : 0;
            }));
    }
  }
  return 0;
}
