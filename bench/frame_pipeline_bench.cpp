// Frame pipeline on a private Xvfb: capture + scale + JPEG per frame, against
// FFmpeg's x11grab + MJPEG on the same screen. Prints frames per second and
// bytes per frame for a plain desktop and for a screen of noise.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "cpu_time.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/desktop.h"
#include "platform/linux/xvfb.h"

using namespace quillmar;
using Clock = std::chrono::steady_clock;

namespace {

enum class Scene { desktop, noise };

// A full-screen override-redirect window to paint the test screen into.
Window coverScreen(Display* d, int w, int h) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// Puts a w × h picture computed per pixel at (x, y).
template <typename F>
void putPixels(Display* d, Window win, GC gc, int x, int y, int w, int h, F&& rgbAt) {
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                             static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4)), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, 0);
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) XPutPixel(img, px, py, rgbAt(px, py));
  }
  XPutImage(d, win, gc, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(img);
}

void fill(Display* d, Window win, GC gc, unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

// Lines of text in the server's default font, clipped to the panel.
void textLines(Display* d, Window win, GC gc, unsigned long rgb, int x, int y, int w, int h, int lineHeight,
               const char* prefix) {
  static const char* words[] = {"the", "frame", "pointer", "quickly", "returns", "a", "buffer", "while", "every",
                                "session", "0x3f2a", "width", "=", "height;", "if", "(ok)", "{", "}", "// note"};
  XRectangle clip{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                  static_cast<unsigned short>(h)};
  XSetClipRectangles(d, gc, 0, 0, &clip, 1, Unsorted);
  XSetForeground(d, gc, rgb);
  uint32_t seed = 7;
  for (int line = 0; (line + 1) * lineHeight < h; ++line) {
    seed = seed * 1664525u + 1013904223u;
    if (seed >> 29 == 0) continue;  // about one line in eight is blank
    std::string text = prefix;
    text.append(4 * ((seed >> 16) % 3), ' ');  // indentation
    int n = 2 + static_cast<int>((seed >> 4) % 12);  // ragged right edge
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += ' ';
      text += words[(seed >> 16) % std::size(words)];
    }
    XDrawString(d, win, gc, x + 8, y + (line + 1) * lineHeight, text.c_str(), static_cast<int>(text.size()));
  }
  XSetClipMask(d, gc, None);
}

// A window frame: title bar with three buttons, body in one colour.
void windowFrame(Display* d, Window win, GC gc, int x, int y, int w, int h, unsigned long body) {
  fill(d, win, gc, 0x202428, x - 1, y - 1, w + 2, h + 2);
  fill(d, win, gc, 0xe8e8ea, x, y, w, 28);
  for (int i = 0; i < 3; ++i) fill(d, win, gc, 0x909498, x + w - 26 - i * 24, y + 8, 12, 12);
  XSetForeground(d, gc, 0x303030);
  XDrawString(d, win, gc, x + 10, y + 19, "Window", 6);
  fill(d, win, gc, body, x, y + 28, w, h - 28);
}

// The test screen. `desktop` is what people look at: a plain wallpaper, a
// taskbar, an editor, a terminal, a document and one photo with grain (the
// only texture). `noise` is grain and gradients over every pixel, the worst
// case for the encoder.
void paintScreen(Display* d, int w, int h, Scene kind) {
  Window win = coverScreen(d, w, h);
  GC gc = XCreateGC(d, win, 0, nullptr);
  if (kind == Scene::noise) {
    uint32_t seed = 12345;
    putPixels(d, win, gc, 0, 0, w, h, [&](int x, int y) {
      seed = seed * 1664525u + 1013904223u;
      int noise = static_cast<int>(seed >> 29);
      int r = (x * 255 / w + noise) & 0xff, g = (y * 255 / h + noise) & 0xff;
      int b = static_cast<int>(128 + 100 * std::sin((x + y) / 90.0));
      return static_cast<unsigned long>((r << 16) | (g << 8) | b);
    });
    for (int p = 0; p < 6; ++p) {
      int px = 80 + p * (w / 7), py = 60 + (p % 3) * (h / 4);
      fill(d, win, gc, 0xf4f4f4, px, py, w / 4, h / 3);
      fill(d, win, gc, 0x3060a0, px, py, w / 4, 24);
      XSetForeground(d, gc, 0x101010);
      for (int line = 0; line < h / 3 / 16 - 2; ++line) {
        std::string text = "Line " + std::to_string(line) + ": The quick brown fox jumps over the lazy dog 0123456789";
        XDrawString(d, win, gc, px + 6, py + 44 + line * 16, text.c_str(), static_cast<int>(text.size()));
      }
    }
  } else {
    // Wallpaper: a soft vertical gradient, as most desktops have.
    putPixels(d, win, gc, 0, 0, w, h, [&](int, int y) {
      int t = y * 255 / h;
      return static_cast<unsigned long>(((20 + t / 6) << 16) | ((40 + t / 5) << 8) | (70 + t / 4));
    });
    int taskbar = 40;
    fill(d, win, gc, 0x1c1f24, 0, h - taskbar, w, taskbar);
    for (int i = 0; i < 8; ++i) fill(d, win, gc, 0x3a7bd5 + i * 0x101010, 12 + i * 44, h - taskbar + 6, 28, 28);
    XSetForeground(d, gc, 0xe0e0e0);
    XDrawString(d, win, gc, w - 60, h - 15, "12:34", 5);

    // Editor: sidebar, gutter and dense code.
    int ex = w / 40, ey = h / 30, ew = w * 11 / 20, eh = h * 3 / 4;
    windowFrame(d, win, gc, ex, ey, ew, eh, 0xffffff);
    fill(d, win, gc, 0xf0f1f3, ex, ey + 28, ew / 5, eh - 28);
    textLines(d, win, gc, 0x404040, ex, ey + 28, ew / 5, eh - 28, 18, "-");
    fill(d, win, gc, 0xfafafa, ex + ew / 5, ey + 28, 40, eh - 28);
    textLines(d, win, gc, 0x1a1a60, ex + ew / 5 + 40, ey + 28, ew * 4 / 5 - 40, eh - 28, 15, "  ");

    // Terminal: light text on near-black.
    int tx = w * 3 / 5, ty = h / 20, tw = w * 3 / 8, th = h * 2 / 5;
    windowFrame(d, win, gc, tx, ty, tw, th, 0x16181c);
    textLines(d, win, gc, 0xc8d0c8, tx, ty + 28, tw, th - 28, 15, "$");

    // Document with a gradient header band.
    int dx = w / 3, dy = h / 2, dw = w / 3, dh = h * 2 / 5 - taskbar;
    windowFrame(d, win, gc, dx, dy, dw, dh, 0xfdfdfd);
    putPixels(d, win, gc, dx, dy + 28, dw, 60, [&](int x, int) {
      int t = x * 255 / dw;
      return static_cast<unsigned long>(((40 + t / 3) << 16) | ((90 + t / 4) << 8) | (160 + t / 4));
    });
    textLines(d, win, gc, 0x202020, dx + 20, dy + 96, dw - 40, dh - 100, 17, "");

    // Photo viewer: one window's worth of picture with grain.
    int px = w * 7 / 10 - 20, py = h / 2, pw = w / 3, ph = h / 3;
    px = std::min(px, w - pw - 10);
    windowFrame(d, win, gc, px, py, pw, ph + 28, 0x000000);
    uint32_t seed = 12345;
    putPixels(d, win, gc, px, py + 28, pw, ph, [&](int x, int y) {
      seed = seed * 1664525u + 1013904223u;
      int grain = static_cast<int>(seed >> 27) - 16;
      double u = static_cast<double>(x) / pw, v = static_cast<double>(y) / ph;
      int r = static_cast<int>(110 + 90 * std::sin(u * 5.0 + v * 2.0)) + grain;
      int g = static_cast<int>(120 + 70 * std::cos(v * 6.0 - u * 1.5)) + grain;
      int b = static_cast<int>(100 + 80 * std::sin((u + v) * 4.0 + 1.0)) + grain;
      auto c = [](int c) { return static_cast<unsigned long>(std::clamp(c, 0, 255)); };
      return (c(r) << 16) | (c(g) << 8) | c(b);
    });
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

// Best of five one-second rounds: other work on a shared machine only ever
// makes a round slower, so the best one is closest to what the code can do.
double ourFps(platform::LinuxDesktop& desktop, int64_t width, int quality, double* perCore, size_t* bytes) {
  auto ctx = base::background();
  host::Preset preset{.FPS = 60, .Width = width, .Quality = quality};
  for (int i = 0; i < 10; ++i) (void)desktop.Frame(ctx, preset);
  double best = 0;
  *perCore = 0;
  for (int round = 0; round < 5; ++round) {
    int frames = 0;
    size_t total = 0;
    double cpu0 = bench::threadCpuSeconds();
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) {
      auto f = desktop.Frame(ctx, preset);
      if (!f) {
        std::fprintf(stderr, "frame failed: %s\n", f.error().text().c_str());
        return 0;
      }
      total += f->size();
      ++frames;
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, frames / wall);
    *perCore = std::max(*perCore, frames / (bench::threadCpuSeconds() - cpu0));
    *bytes = total / static_cast<size_t>(frames);
  }
  return best;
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

// 2560 × 1440 BGRX to 1920 × 1080 YCbCr 4:2:0 (what the encoder takes), per
// frame in milliseconds, by the pipeline's route and by the alternatives.
void compareScalers() {
  const int sw = 2560, sh = 1440, dw = 1920, dh = 1080;
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * 4), argb(static_cast<size_t>(dw) * dh * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  std::vector<uint8_t> sy(static_cast<size_t>(sw) * sh), su(sy.size() / 4), sv(sy.size() / 4);
  std::vector<uint8_t> y(static_cast<size_t>(dw) * dh), u(y.size() / 4), v(y.size() / 4);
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
  double planes = time([&] {
    libyuv::ARGBToJ420(src.data(), sw * 4, sy.data(), sw, su.data(), sw / 2, sv.data(), sw / 2, sw, sh);
    libyuv::I420Scale(sy.data(), sw, su.data(), sw / 2, sv.data(), sw / 2, sw, sh, y.data(), dw, u.data(), dw / 2,
                      v.data(), dw / 2, dw, dh, libyuv::kFilterBox);
  });
  double argbFirst = time([&] {
    libyuv::ARGBScale(src.data(), sw * 4, sw, sh, argb.data(), dw * 4, dw, dh, libyuv::kFilterBox);
    libyuv::ARGBToJ420(argb.data(), dw * 4, y.data(), dw, u.data(), dw / 2, v.data(), dw / 2, dw, dh);
  });
  std::printf("2560x1440 BGRX -> 1920x1080 YCbCr 4:2:0, ms per frame:\n");
  std::printf("  libyuv 4:2:0 then box on planes (ours)  %6.2f\n", planes);
  std::printf("  libyuv box on BGRX then 4:2:0           %6.2f\n", argbFirst);
  av_log_set_level(AV_LOG_ERROR);
  for (auto [name, flags] : {std::pair{"area", SWS_AREA}, {"bilinear", SWS_BILINEAR}, {"lanczos", SWS_LANCZOS}}) {
    SwsContext* sws =
        sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_YUVJ420P, flags, nullptr, nullptr, nullptr);
    const uint8_t* in[] = {src.data()};
    int inStride[] = {sw * 4};
    uint8_t* out[] = {y.data(), u.data(), v.data()};
    int outStride[] = {dw, dw / 2, dw / 2};
    double ms = time([&] { sws_scale(sws, in, inStride, 0, sh, out, outStride); });
    sws_freeContext(sws);
    std::printf("  swscale %-8s in one pass            %6.2f\n", name, ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --only-ours: our pipeline alone, for profiling under perf.
  bool onlyOurs = argc > 1 && std::string(argv[1]) == "--only-ours";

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
  if (!onlyOurs) compareScalers();
  for (auto [w, h] : {std::pair{1920, 1080}, {2560, 1440}}) {
    testing::Xvfb xvfb(w, h);
    if (!xvfb.ok()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    Display* d = XOpenDisplay(xvfb.display().c_str());
    platform::LinuxDesktop desktop(xvfb.display());
    for (auto [kind, label] : {std::pair{Scene::desktop, "desktop"}, {Scene::noise, "noise everywhere"}}) {
      paintScreen(d, w, h, kind);
      std::printf("\n%dx%d screen (%s), output 1920 wide:\n", w, h, label);
      // The noisy screen only as a worst case at the streaming quality.
      std::vector<int> qualities = kind == Scene::desktop ? std::vector{92, 89, 83} : std::vector{92};
      double oursQ92 = 0;
      for (int q : qualities) {
        double perCore = 0;
        size_t bytes = 0;
        double fps = ourFps(desktop, 1920, q, &perCore, &bytes);
        if (q == 92) oursQ92 = fps;
        std::printf("  ours   quality %d: %7.1f fps (%.1f per CPU-second of our thread), %zu KB per frame\n", q, fps,
                    perCore, bytes / 1024);
      }
      if (onlyOurs) continue;
      // Best of two, as for ours.
      double theirs = std::max(ffmpegFps(xvfb.display(), w, h, w != 1920), ffmpegFps(xvfb.display(), w, h, w != 1920));
      std::printf("  ffmpeg x11grab mjpeg -q:v 2, 1 thread: %7.1f fps\n", theirs);
      std::printf("  ratio ours(q92)/ffmpeg: %.2f\n", theirs > 0 ? oursQ92 / theirs : 0.0);
    }
    XCloseDisplay(d);
  }
  return 0;
}
