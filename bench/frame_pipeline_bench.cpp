// Frame pipeline on a private Xvfb: capture + scale + JPEG per frame, against
// FFmpeg's x11grab + MJPEG on the same screen. Prints frames per second.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/desktop.h"
#include "platform/linux/xvfb.h"

using namespace quillmar;
using Clock = std::chrono::steady_clock;

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Something like a desktop: gradients, window-like panels and lines of text,
// so the encoder meets edges and flat areas as it would for real.
void paintDesktop(Display* d, int w, int h) {
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window win = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(d, win);
  XSync(d, False);
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                             static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4)), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, 0);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = static_cast<int>(seed >> 29);  // a little photographic grain
      int r = (x * 255 / w + noise) & 0xff, g = (y * 255 / h + noise) & 0xff;
      int b = static_cast<int>(128 + 100 * std::sin((x + y) / 90.0));
      XPutPixel(img, x, y, static_cast<unsigned long>((r << 16) | (g << 8) | b));
    }
  }
  GC gc = XCreateGC(d, win, 0, nullptr);
  XPutImage(d, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(img);
  for (int p = 0; p < 6; ++p) {
    int px = 80 + p * (w / 7), py = 60 + (p % 3) * (h / 4);
    XSetForeground(d, gc, 0xf4f4f4);
    XFillRectangle(d, win, gc, px, py, static_cast<unsigned>(w / 4), static_cast<unsigned>(h / 3));
    XSetForeground(d, gc, 0x3060a0);
    XFillRectangle(d, win, gc, px, py, static_cast<unsigned>(w / 4), 24);
    XSetForeground(d, gc, 0x101010);
    for (int line = 0; line < h / 3 / 16 - 2; ++line) {
      std::string text = "Line " + std::to_string(line) + ": The quick brown fox jumps over the lazy dog 0123456789";
      XDrawString(d, win, gc, px + 6, py + 44 + line * 16, text.c_str(), static_cast<int>(text.size()));
    }
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

double ourFps(platform::LinuxDesktop& desktop, int64_t width, int quality, double* perCore, size_t* bytes) {
  auto ctx = base::background();
  host::Preset preset{.FPS = 60, .Width = width, .Quality = quality};
  for (int i = 0; i < 10; ++i) (void)desktop.Frame(ctx, preset);
  int frames = 0;
  size_t total = 0;
  double cpu0 = threadSeconds();
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(3)) {
    auto f = desktop.Frame(ctx, preset);
    if (!f) {
      std::fprintf(stderr, "frame failed: %s\n", f.error().text().c_str());
      return 0;
    }
    total += f->size();
    ++frames;
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  *perCore = frames / (threadSeconds() - cpu0);
  *bytes = total / static_cast<size_t>(frames);
  return frames / wall;
}

double ffmpegFps(const std::string& display, int w, int h, bool scale) {
  const int frames = 300;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -filter_threads 1 -f x11grab "
                    "-framerate 1000 -video_size " + std::to_string(w) + "x" + std::to_string(h) + " -i " + display +
                    (scale ? " -vf scale=1920:1080:flags=area" : "") + " -frames:v " + std::to_string(frames) +
                    " -c:v mjpeg -q:v 2 -threads 1 -f null - 2>&1";
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) return 0;
  return frames / wall;
}

// Down-scaling 2560 × 1440 BGRX to 1920 × 1080, per frame in milliseconds.
void compareScalers() {
  const int sw = 2560, sh = 1440, dw = 1920, dh = 1080;
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * 4), dst(static_cast<size_t>(dw) * dh * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  auto time = [&](auto&& f) {
    for (int i = 0; i < 5; ++i) f();
    int n = 0;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) {
      f();
      ++n;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
  };
  double box = time([&] {
    libyuv::ARGBScale(src.data(), sw * 4, sw, sh, dst.data(), dw * 4, dw, dh, libyuv::kFilterBox);
  });
  double bilinear = time([&] {
    libyuv::ARGBScale(src.data(), sw * 4, sw, sh, dst.data(), dw * 4, dw, dh, libyuv::kFilterBilinear);
  });
  std::printf("scaler 2560x1440 -> 1920x1080 BGRX, ms per frame:\n");
  std::printf("  libyuv box       %6.2f\n  libyuv bilinear  %6.2f\n", box, bilinear);
  for (auto [name, flags] : {std::pair{"area", SWS_AREA}, {"bilinear", SWS_BILINEAR}, {"lanczos", SWS_LANCZOS}}) {
    SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, flags, nullptr, nullptr, nullptr);
    const uint8_t* in[] = {src.data()};
    int inStride[] = {sw * 4};
    uint8_t* out[] = {dst.data()};
    int outStride[] = {dw * 4};
    double ms = time([&] { sws_scale(sws, in, inStride, 0, sh, out, outStride); });
    sws_freeContext(sws);
    std::printf("  swscale %-8s %6.2f\n", name, ms);
  }
}

}  // namespace

int main() {
  // One core for our pipeline; the X server and FFmpeg may use the other.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);

  // Figures only mean something next to how busy the machine was.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average: %s", load);
    std::fclose(f);
  }
  compareScalers();
  for (auto [w, h] : {std::pair{1920, 1080}, {2560, 1440}}) {
    testing::Xvfb xvfb(w, h);
    if (!xvfb.ok()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    Display* d = XOpenDisplay(xvfb.display().c_str());
    paintDesktop(d, w, h);
    platform::LinuxDesktop desktop(xvfb.display());
    std::printf("\n%dx%d screen, output 1920 wide:\n", w, h);
    for (int q : {92, 89, 83}) {
      double perCore = 0;
      size_t bytes = 0;
      double fps = ourFps(desktop, 1920, q, &perCore, &bytes);
      std::printf("  ours   quality %d: %7.1f fps (%.1f per CPU-second of our thread), %zu KB per frame\n", q, fps,
                  perCore, bytes / 1024);
    }
    double theirs = ffmpegFps(xvfb.display(), w, h, w != 1920);
    double perCore = 0;
    size_t bytes = 0;
    double ours = ourFps(desktop, 1920, 92, &perCore, &bytes);
    std::printf("  ffmpeg x11grab mjpeg -q:v 2, 1 thread: %7.1f fps\n", theirs);
    std::printf("  ratio ours(q92)/ffmpeg: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    XCloseDisplay(d);
  }
  return 0;
}
