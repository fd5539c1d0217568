// quillmar-x-test-window: the X client the browser end-to-end tests aim at.
// One top-level window that paints four known colours (or, on request, a
// moving pattern), and reports every button and key that reaches it as one
// JSON line on stdout. Text comes from the input method (Xutf8LookupString),
// so what it prints is what an ordinary X application would have received.
//
//   quillmar-x-test-window [--width W] [--height H] [--after-wm]   (DISPLAY as usual)
//
// --after-wm waits (up to 10 s) for a window manager to announce itself
// before the window is mapped, so the window manager places it.
//
// Lines out:
//   {"event":"ready","x":..,"y":..,"width":..,"height":..}   mapped and painted
//   {"event":"focus","in":true|false}
//   {"event":"button","down":true|false,"button":N,"x":..,"y":..}   window coordinates
//   {"event":"key","down":true|false,"keycode":N,"keysym":N,"text":".."}
//   {"event":"pattern","on":true|false}
//   {"event":"geometry","x":..,"y":..,"width":..,"height":..}   after "where"
// Commands in (one a line): "pattern" (moving picture), "still" (the four
// colours), "focus" (take the keyboard focus), "where", "quit".
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json_line.h"

namespace {

// The quadrants, top-left, top-right, bottom-left, bottom-right. Fully
// saturated, so JPEG keeps them recognisable.
constexpr unsigned long quadrantColours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
constexpr int patternFps = 60;

using quillmar::e2e::emit;
using quillmar::e2e::jsonText;

class TestWindow {
 public:
  TestWindow(Display* d, int width, int height) : d_(d), width_(width), height_(height) {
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
    openInputMethod();
    XMapRaised(d_, win_);
    XFlush(d_);
  }

  ~TestWindow() {
    if (pattern_) XFreePixmap(d_, pattern_);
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
    if (c == "pattern" || c == "still") {
      animating_ = c == "pattern";
      start_ = std::chrono::steady_clock::now();
      paint();
      emit(std::string("{\"event\":\"pattern\",\"on\":") + (animating_ ? "true" : "false") + "}");
    } else if (c == "focus") {
      takeFocus();
    } else if (c == "where") {
      emit("{\"event\":\"geometry\"," + geometry() + "}");
    }
    return true;
  }

  bool animating() const { return animating_; }

  void tick() {
    if (animating_) paint();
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
    if (animating_) {
      paintPattern();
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

  // A textured picture twice the window's width, scrolled across it: every
  // frame differs everywhere, as a video or a scrolled page would, while the
  // X server does the copying.
  void makePattern() {
    const unsigned pw = static_cast<unsigned>(width_) * 2, ph = static_cast<unsigned>(height_);
    pattern_ = XCreatePixmap(d_, win_, pw, ph, static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    XSetForeground(d_, gc_, 0x202830);
    XFillRectangle(d_, pattern_, gc_, 0, 0, pw, ph);
    // Bands of colour, then many small blocks, like text and icons on a page.
    for (unsigned x = 0; x < pw; x += 64) {
      XSetForeground(d_, gc_, ((x * 7) & 0xff) << 16 | ((x * 3) & 0xff) << 8 | ((x * 11) & 0xff));
      XFillRectangle(d_, pattern_, gc_, static_cast<int>(x), 0, 32, ph);
    }
    for (int i = 0; i < 6000; ++i) {
      XSetForeground(d_, gc_, next() & 0xffffff);
      XFillRectangle(d_, pattern_, gc_, static_cast<int>(next() % pw), static_cast<int>(next() % ph),
                     4 + next() % 24, 4 + next() % 12);
    }
  }

  void paintPattern() {
    if (!pattern_) makePattern();
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Half a window's width per second, wrapping around.
    const int offset = static_cast<int>((ms * width_ / 2000) % width_);
    XCopyArea(d_, pattern_, win_, gc_, offset, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
              0);
    // A white square that moves down, so vertical motion shows too.
    XSetForeground(d_, gc_, 0xffffff);
    const int side = std::max(height_ / 8, 8);
    XFillRectangle(d_, win_, gc_, width_ / 2 - side / 2, static_cast<int>((ms * height_ / 3000) % height_),
                   static_cast<unsigned>(side), static_cast<unsigned>(side));
  }

  Display* d_;
  int width_, height_;
  Window win_ = 0;
  GC gc_ = nullptr;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  Pixmap pattern_ = 0;
  bool mapped_ = false;
  bool readySent_ = false;
  bool animating_ = false;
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
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--after-wm") afterWM = true;
    else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
    else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
  }
  for (int i = 0; afterWM && i < 200 && !windowManagerRunning(d); ++i) usleep(50000);
  int status = 0;
  {
    TestWindow w(d, width, height);
    std::string pending;
    bool running = true;
    auto nextTick = std::chrono::steady_clock::now();
    while (running) {
      if (!w.drain()) break;
      int timeout = -1;
      if (w.animating()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
          w.tick();
          nextTick = now + std::chrono::microseconds(1000000 / patternFps);
        }
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now())
                .count());
        if (timeout < 0) timeout = 0;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0) continue;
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
          running = w.command(c);
        }
      }
    }
  }
  XCloseDisplay(d);
  return status;
}
