// quillmar-x-test-window: the X client the browser end-to-end tests aim at.
// One top-level window that paints four known colours (or, on request, one
// of the moving scenes of support/screen_scenes.h), and reports every button
// and key that reaches it as one JSON line on stdout. Text comes from the
// input method (Xutf8LookupString), so what it prints is what an ordinary X
// application would have received.
//
//   quillmar-x-test-window [--width W] [--height H] [--after-wm] [--counter HZ] [--monitors]   (DISPLAY as usual)
//
// --after-wm waits (up to 10 s) for a window manager to announce itself
// before the window is mapped, so the window manager places it.
//
// --monitors splits the screen into two RandR monitors side by side, "LEFT"
// (the primary, holding the screen's output) and "RIGHT"; they last while
// this program runs. The commands "unplug" and "plug" take RIGHT away and
// bring it back.
//
// --counter HZ draws a frame counter HZ times a second over whatever else
// the window shows, for measuring glass-to-glass latency: two rows of
// `cols` square cells at (x, y) in the window, cell pixels wide. The top row
// is a white guard cell, the counter's `bits` low bits (most significant
// first, white for 1), then a black guard cell; the bottom row is the top
// row inverted. Each counter goes to the window in one copy, so a capture
// never sees half of one.
//
// Lines out:
//   {"event":"ready","x":..,"y":..,"width":..,"height":..}   mapped and painted
//   {"event":"focus","in":true|false}
//   {"event":"button","down":true|false,"button":N,"x":..,"y":..}   window coordinates
//   {"event":"key","down":true|false,"keycode":N,"keysym":N,"text":".."}
//   {"event":"pattern","on":true|false,"scene":"still"|"pattern"|"office"}
//   {"event":"geometry","x":..,"y":..,"width":..,"height":..}   after "where"
//   {"event":"counter_layout","x":..,"y":..,"cell":..,"bits":..,"cols":..,"hz":..}   with --counter, before "ready"
//   {"event":"monitors","count":N}   after --monitors, "unplug" and "plug"
//   {"event":"counter","n":N,"t":MS}   each counter drawn; t is CLOCK_REALTIME in
//                                      ms once the X server has drawn it
// Commands in (one a line): "pattern" (a picture scrolled across the whole
// window), "office" (a desktop with scrolling text, a video and a moving
// pointer), "still" (the four colours), "focus" (take the keyboard focus),
// "where", "unplug", "plug", "quit".
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json_line.h"
#include "support/screen_scenes.h"

namespace {

// The quadrants, top-left, top-right, bottom-left, bottom-right. Fully
// saturated, so JPEG keeps them recognisable.
constexpr unsigned long quadrantColours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};

// Cells far larger than JPEG and H.264 blocks; 20 bits
// last hours at any rate the X server keeps up with.
constexpr int counterCell = 32;
constexpr int counterBits = 20;
constexpr int counterCols = counterBits + 2;
constexpr int counterX = counterCell, counterY = counterCell;

using quillmar::e2e::emit;
using quillmar::e2e::jsonText;

// Two monitors on the one screen, as a PC with two displays has them.
class SplitMonitors {
 public:
  explicit SplitMonitors(Display* d) : d_(d) {
    const int screen = DefaultScreen(d_);
    half_ = DisplayWidth(d_, screen) / 2;
    height_ = DisplayHeight(d_, screen);
    XRRScreenResources* res = XRRGetScreenResources(d_, DefaultRootWindow(d_));
    if (res && res->noutput > 0) output_ = res->outputs[0];
    if (res) XRRFreeScreenResources(res);
    add("LEFT", 0, true);
    plug();
  }
  void plug() {
    right_ = add("RIGHT", half_, false);
    report();
  }
  void unplug() {
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), right_);
    XSync(d_, False);
    report();
  }

 private:
  Atom add(const char* name, int x, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, primary && output_ ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = 0;
    m->width = half_;
    m->height = height_;
    m->mwidth = half_ * 254 / 960;
    m->mheight = height_ * 254 / 960;
    m->primary = primary;
    if (primary && output_) m->outputs[0] = output_;
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    const Atom a = m->name;
    XRRFreeMonitors(m);
    XSync(d_, False);
    return a;
  }
  void report() {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &n);
    if (list) XRRFreeMonitors(list);
    emit("{\"event\":\"monitors\",\"count\":" + std::to_string(n) + "}");
  }

  Display* d_;
  int half_ = 0, height_ = 0;
  RROutput output_ = 0;
  Atom right_ = 0;
};

class TestWindow {
 public:
  TestWindow(Display* d, int width, int height, bool counter) : d_(d), width_(width), height_(height), counter_(counter) {
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(d_, screen);
    a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   StructureNotifyMask | FocusChangeMask;
    win_ = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, static_cast<unsigned>(width_),
                         static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixel | CWEventMask, &a);
    XStoreName(d_, win_, "Quillmar test window");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, win_, &hints);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    if (counter_) {
      counterGc_ = XCreateGC(d_, win_, 0, nullptr);
      counterPixmap_ = XCreatePixmap(d_, win_, counterCols * counterCell, 2 * counterCell,
                                     static_cast<unsigned>(DefaultDepth(d_, screen)));
      clipAroundCounter();
    }
    openInputMethod();
    XMapRaised(d_, win_);
    XFlush(d_);
  }

  ~TestWindow() {
    scene_.reset();
    if (counterPixmap_) XFreePixmap(d_, counterPixmap_);
    if (counterGc_) XFreeGC(d_, counterGc_);
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
  }

  // Handles what X has queued; false once the window is gone.
  bool drain() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (XFilterEvent(&ev, None)) continue;
      switch (ev.type) {
        case MappingNotify:
          // Characters the host binds to spare keycodes arrive this way.
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case ConfigureNotify:
          width_ = ev.xconfigure.width;
          height_ = ev.xconfigure.height;
          break;
        case MapNotify:
          mapped_ = true;
          break;
        case Expose:
          if (ev.xexpose.count == 0) {
            paint();
            if (mapped_ && !readySent_) {
              readySent_ = true;
              takeFocus();
              emit("{\"event\":\"ready\"," + geometry() + "}");
            }
          }
          break;
        case FocusIn:
        case FocusOut:
          if (ev.xfocus.mode == NotifyNormal)
            emit(std::string("{\"event\":\"focus\",\"in\":") + (ev.type == FocusIn ? "true" : "false") + "}");
          break;
        case ButtonPress:
        case ButtonRelease:
          emit(std::string("{\"event\":\"button\",\"down\":") + (ev.type == ButtonPress ? "true" : "false") +
               ",\"button\":" + std::to_string(ev.xbutton.button) + ",\"x\":" + std::to_string(ev.xbutton.x) +
               ",\"y\":" + std::to_string(ev.xbutton.y) + "}");
          break;
        case KeyPress:
        case KeyRelease:
          key(ev.xkey);
          break;
        case DestroyNotify:
          return false;
        default:
          break;
      }
    }
    return true;
  }

  // One stdin command; false for "quit".
  bool command(std::string_view c) {
    if (c == "quit") return false;
    using quillmar::testing::sceneNames;
    if (c == "still" || std::ranges::find(sceneNames, c) != std::end(sceneNames)) {
      sceneName_ = c;
      scene_.reset();
      start_ = std::chrono::steady_clock::now();
      paint();
      emit(std::string("{\"event\":\"pattern\",\"on\":") + (animating() ? "true" : "false") +
           ",\"scene\":" + jsonText(sceneName_) + "}");
    } else if (c == "focus") {
      takeFocus();
    } else if (c == "where") {
      emit("{\"event\":\"geometry\"," + geometry() + "}");
    }
    return true;
  }

  bool animating() const { return sceneName_ != "still"; }

  void tick() {
    if (animating()) paintScene(false);
  }

  // The next counter, drawn and flushed through the server, then reported
  // with the time it was on the screen.
  void drawCounter() {
    const std::uint32_t n = counterNext_++;
    for (int col = 0; col < counterCols; ++col) {
      bool white = col == 0;
      if (col > 0 && col < counterCols - 1) white = ((n >> (counterBits - col)) & 1u) != 0;
      for (int row = 0; row < 2; ++row) {
        XSetForeground(d_, counterGc_, white != (row == 1) ? 0xffffff : 0x000000);
        XFillRectangle(d_, counterPixmap_, counterGc_, col * counterCell, row * counterCell, counterCell, counterCell);
      }
    }
    XCopyArea(d_, counterPixmap_, win_, counterGc_, 0, 0, counterCols * counterCell, 2 * counterCell, counterX,
              counterY);
    XSync(d_, False);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[96];
    std::snprintf(line, sizeof line, "{\"event\":\"counter\",\"n\":%u,\"t\":%.3f}", n,
                  static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6);
    emit(line);
  }

 private:
  void openInputMethod() {
    XSetLocaleModifiers("");
    im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
    if (!im_) {
      // Without any input method modifiers, the built-in one always exists.
      XSetLocaleModifiers("@im=none");
      im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
    }
    if (im_) {
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_,
                      XNFocusWindow, win_, nullptr);
    }
    if (!ic_) std::fprintf(stderr, "x-test-window: no input context; key text will be empty\n");
  }

  void takeFocus() {
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    if (ic_) XSetICFocus(ic_);
    XFlush(d_);
  }

  std::string geometry() {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return "\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(width_) +
           ",\"height\":" + std::to_string(height_);
  }

  void key(XKeyEvent& k) {
    std::string text;
    KeySym sym = NoSymbol;
    if (k.type == KeyPress && ic_) {
      char buf[64];
      Status status = 0;
      int n = Xutf8LookupString(ic_, &k, buf, sizeof buf, &sym, &status);
      if (status == XBufferOverflow) {
        std::string big(static_cast<size_t>(n), '\0');
        n = Xutf8LookupString(ic_, &k, big.data(), n, &sym, &status);
        text.assign(big.data(), static_cast<size_t>(std::max(n, 0)));
      } else if (status == XLookupChars || status == XLookupBoth) {
        text.assign(buf, static_cast<size_t>(n));
      }
    } else {
      sym = XLookupKeysym(&k, 0);
    }
    emit(std::string("{\"event\":\"key\",\"down\":") + (k.type == KeyPress ? "true" : "false") +
         ",\"keycode\":" + std::to_string(k.keycode) + ",\"keysym\":" + std::to_string(sym) +
         ",\"text\":" + jsonText(text) + "}");
  }

  void paint() {
    if (animating()) {
      paintScene(true);
    } else {
      const int hw = width_ / 2, hh = height_ / 2;
      const int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
      const int ws[4] = {hw, width_ - hw, hw, width_ - hw}, hs[4] = {hh, hh, height_ - hh, height_ - hh};
      for (int i = 0; i < 4; ++i) {
        XSetForeground(d_, gc_, quadrantColours[i]);
        XFillRectangle(d_, win_, gc_, xs[i], ys[i], static_cast<unsigned>(ws[i]), static_cast<unsigned>(hs[i]));
      }
    }
    XFlush(d_);
  }

  // Everything but the counter's cells, so a picture painted under it never
  // shows through between two counters.
  void clipAroundCounter() {
    constexpr int w = counterCols * counterCell, h = 2 * counterCell;
    constexpr int big = 1 << 14;
    XRectangle r[4] = {
        {0, 0, big, counterY},
        {0, counterY + h, big, big},
        {0, counterY, counterX, h},
        {counterX + w, counterY, big, h},
    };
    XSetClipRectangles(d_, gc_, 0, 0, r, 4, Unsorted);
  }

  void paintScene(bool whole) {
    // Made for the window's size; a window manager may change it after the command.
    if (!scene_ || sceneWidth_ != width_ || sceneHeight_ != height_) {
      scene_ = quillmar::testing::makeScene(sceneName_, d_, win_, gc_, width_, height_);
      sceneWidth_ = width_;
      sceneHeight_ = height_;
      whole = true;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    scene_->paint(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed), whole);
    XFlush(d_);
  }

  Display* d_;
  int width_, height_;
  Window win_ = 0;
  GC gc_ = nullptr;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::string sceneName_ = "still";
  std::unique_ptr<quillmar::testing::Scene> scene_;
  int sceneWidth_ = 0, sceneHeight_ = 0;
  bool mapped_ = false;
  bool readySent_ = false;
  bool counter_ = false;
  GC counterGc_ = nullptr;
  Pixmap counterPixmap_ = 0;
  std::uint32_t counterNext_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// True once a window manager has set its EWMH check window on the root.
bool windowManagerRunning(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Text arrives as UTF-8 whatever the caller's locale.
  if (!std::setlocale(LC_CTYPE, "") || !XSupportsLocale()) std::setlocale(LC_CTYPE, "C.UTF-8");
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x-test-window: cannot open the X display\n");
    return 1;
  }
  int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  bool afterWM = false;
  bool monitors = false;
  int counterHz = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--after-wm") afterWM = true;
    else if (a == "--monitors") monitors = true;
    else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
    else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
    else if (a == "--counter" && i + 1 < argc) counterHz = std::clamp(std::atoi(argv[++i]), 1, 1000);
  }
  for (int i = 0; afterWM && i < 200 && !windowManagerRunning(d); ++i) usleep(50000);
  if (counterHz > 0) {
    emit("{\"event\":\"counter_layout\",\"x\":" + std::to_string(counterX) + ",\"y\":" + std::to_string(counterY) +
         ",\"cell\":" + std::to_string(counterCell) + ",\"bits\":" + std::to_string(counterBits) +
         ",\"cols\":" + std::to_string(counterCols) + ",\"hz\":" + std::to_string(counterHz) + "}");
  }
  int status = 0;
  std::optional<SplitMonitors> split;
  if (monitors) split.emplace(d);
  {
    using clock = std::chrono::steady_clock;
    TestWindow w(d, width, height, counterHz > 0);
    std::string pending;
    bool running = true;
    const auto patternPeriod = std::chrono::nanoseconds(1000000000 / quillmar::testing::sceneFps);
    const auto counterPeriod = std::chrono::nanoseconds(1000000000 / std::max(counterHz, 1));
    auto nextTick = clock::now();
    auto nextCounter = clock::now();
    // On schedule, but never catching up with a burst after a stall.
    auto due = [](clock::time_point& next, clock::duration period) {
      const auto now = clock::now();
      if (now < next) return false;
      next += period;
      if (next <= now) next = now + period;
      return true;
    };
    while (running) {
      if (!w.drain()) break;
      std::optional<clock::time_point> wake;
      if (w.animating()) {
        if (due(nextTick, patternPeriod)) w.tick();
        wake = nextTick;
      }
      if (counterHz > 0) {
        if (due(nextCounter, counterPeriod)) w.drawCounter();
        wake = wake ? std::min(*wake, nextCounter) : nextCounter;
      }
      // Nanoseconds: a millisecond timeout would make a 120 Hz counter jitter.
      timespec timeout{};
      if (wake) {
        const auto left = std::max(clock::duration::zero(), *wake - clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (ppoll(fds, 2, wake ? &timeout : nullptr, nullptr) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        status = 1;
        break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;  // the test went away
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
          std::string c = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          while (!c.empty() && (c.back() == '\r' || c.back() == ' ')) c.pop_back();
          if (split && c == "unplug") {
            split->unplug();
          } else if (split && c == "plug") {
            split->plug();
          } else {
            running = w.command(c);
          }
        }
      }
    }
  }
  XCloseDisplay(d);
  return status;
}
