#pragma once
// The moving screens the frame benchmarks measure, drawn with plain Xlib on a
// window of the caller's. quillmar-x-test-window shows them to the browser
// runs and session_bench to our C++ controller, so both measure the same
// pixels.
//
//   "pattern"  a textured picture twice the window's width scrolled across
//              it, with a white square moving down: every pixel changes
//              every frame, the worst case.
//   "office"   a desktop as people mostly have it: flat background, icons
//              and a panel, an editor whose text scrolls a line four times a
//              second, a 320x180 video playing at 30 Hz, a pointer that
//              keeps moving and a clock. Small areas change all the time,
//              most of the screen never.
//   "still"    the office desktop as it starts, never changing again.
//
// Everything is a function of the time since the scene started, so two runs
// show the same frames. paint() touches only what changed since the last
// call (what the X server reports as damage), unless asked for all of it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {

class Scene {
 public:
  virtual ~Scene() = default;
  // Brings the window up to `elapsed` since the scene started; `whole`
  // repaints all of it (after an Expose). The caller flushes.
  virtual void paint(std::chrono::milliseconds elapsed, bool whole) = 0;
};

inline constexpr std::string_view sceneNames[] = {"pattern", "office", "still"};
// How often the callers repaint: the fastest change in either scene.
inline constexpr int sceneFps = 60;

namespace scene_detail {

// The same numbers everywhere, from a seed.
struct Lcg {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

class PatternScene final : public Scene {
 public:
  PatternScene(Display* d, Window win, GC gc, int width, int height)
      : d_(d), win_(win), gc_(gc), width_(width), height_(height) {
    const unsigned pw = static_cast<unsigned>(width_) * 2, ph = static_cast<unsigned>(height_);
    picture_ = XCreatePixmap(d_, win_, pw, ph, static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
    // A GC of its own: the caller's may be clipped.
    GC pgc = XCreateGC(d_, picture_, 0, nullptr);
    Lcg rng{12345};
    XSetForeground(d_, pgc, 0x202830);
    XFillRectangle(d_, picture_, pgc, 0, 0, pw, ph);
    // Bands of colour, then many small blocks, like text and icons on a page.
    for (unsigned x = 0; x < pw; x += 64) {
      XSetForeground(d_, pgc, ((x * 7) & 0xff) << 16 | ((x * 3) & 0xff) << 8 | ((x * 11) & 0xff));
      XFillRectangle(d_, picture_, pgc, static_cast<int>(x), 0, 32, ph);
    }
    for (int i = 0; i < 6000; ++i) {
      XSetForeground(d_, pgc, rng.next() & 0xffffff);
      const int x = static_cast<int>(rng.next() % pw), y = static_cast<int>(rng.next() % ph);
      const unsigned w = 4 + rng.next() % 24;
      XFillRectangle(d_, picture_, pgc, x, y, w, 4 + rng.next() % 12);
    }
    XFreeGC(d_, pgc);
  }
  ~PatternScene() override { XFreePixmap(d_, picture_); }

  void paint(std::chrono::milliseconds elapsed, bool) override {
    const long ms = static_cast<long>(elapsed.count());
    // Half a window's width per second, wrapping around.
    const int offset = static_cast<int>((ms * width_ / 2000) % width_);
    XCopyArea(d_, picture_, win_, gc_, offset, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
              0);
    // A white square that moves down, so vertical motion shows too.
    XSetForeground(d_, gc_, 0xffffff);
    const int side = std::max(height_ / 8, 8);
    XFillRectangle(d_, win_, gc_, width_ / 2 - side / 2, static_cast<int>((ms * height_ / 3000) % height_),
                   static_cast<unsigned>(side), static_cast<unsigned>(side));
  }

 private:
  Display* d_;
  Window win_;
  GC gc_;
  int width_, height_;
  Pixmap picture_ = 0;
};

// Words for the editor's text; lines are made from them by line number.
inline constexpr std::string_view words[] = {
    "the",      "quarterly", "report",   "shows",    "that",     "sales",   "in",       "northern", "regions",
    "grew",     "by",        "twelve",   "percent",  "while",    "costs",   "stayed",   "flat",     "and",
    "margins",  "improved",  "across",   "every",    "product",  "line",    "we",       "expect",   "demand",
    "to",       "remain",    "strong",   "through",  "winter",   "as",      "new",      "stores",   "open",
    "please",   "review",    "attached", "figures",  "before",   "Monday",  "meeting",  "budget",   "forecast",
    "customer", "feedback",  "survey",   "delivery", "schedule", "team",    "project",  "update",   "invoice",
    "approved", "pending",   "shipment", "warehouse"};

// Where the office scene puts things, for a window of width x height.
struct OfficeLayout {
  int width, height;
  int panelY;
  XRectangle editor, editorBody, editorStatus;
  XRectangle player, video, progress;
  XRectangle sheet;
  XRectangle clock;
  static constexpr int panelH = 40, titleH = 30, toolbarH = 30, statusH = 24, gutterW = 48;
  static constexpr int lineH = 16, videoW = 320, videoH = 180, pointerW = 13, pointerH = 20;

  OfficeLayout(int w, int h) : width(w), height(h), panelY(h - panelH) {
    auto rect = [](int x, int y, int rw, int rh) {
      return XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(std::max(rw, 1)),
                        static_cast<unsigned short>(std::max(rh, 1))};
    };
    const int ex = std::min(260, w / 8), ey = 60;
    const int ew = std::max(std::min(1000, w - ex - 420), 200), eh = std::max(panelY - ey - 60, 120);
    editor = rect(ex, ey, ew, eh);
    editorBody = rect(ex + 1, ey + titleH + toolbarH, ew - 2, eh - titleH - toolbarH - statusH - 1);
    editorStatus = rect(ex + 1, ey + eh - statusH - 1, ew - 2, statusH);
    const int px = ex + ew + 40, py = 100;
    player = rect(px, py, videoW + 40, titleH + videoH + 20 + 44);
    video = rect(px + 20, py + titleH + 10, videoW, videoH);
    progress = rect(px + 60, py + titleH + 10 + videoH + 18, videoW - 50, 8);
    sheet = rect(px, py + player.height + 40, std::max(std::min(560, w - px - 20), 100),
                 std::max(std::min(380, panelY - py - player.height - 80), 60));
    clock = rect(w - 110, panelY + 6, 100, panelH - 12);
  }
};

class OfficeScene final : public Scene {
 public:
  OfficeScene(Display* d, Window win, GC gc, int width, int height)
      : d_(d), win_(win), gc_(gc), at_(width, height), videoPixels_(OfficeLayout::videoW * OfficeLayout::videoH) {
    const unsigned depth = static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_)));
    base_ = XCreatePixmap(d_, win_, static_cast<unsigned>(width), static_cast<unsigned>(height), depth);
    frame_ = XCreatePixmap(d_, win_, static_cast<unsigned>(width), static_cast<unsigned>(height), depth);
    pgc_ = XCreateGC(d_, base_, 0, nullptr);
    font_ = XLoadQueryFont(d_, "fixed");
    if (font_) {
      XSetFont(d_, pgc_, font_->fid);
      charW_ = std::max<int>(font_->max_bounds.width, 1);
      ascent_ = font_->ascent;
    }
    video_ = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), depth, ZPixmap, 0,
                          reinterpret_cast<char*>(videoPixels_.data()), OfficeLayout::videoW, OfficeLayout::videoH,
                          32, 0);
  }
  ~OfficeScene() override {
    if (video_) {
      video_->data = nullptr;  // owned by videoPixels_
      XDestroyImage(video_);
    }
    if (font_) XFreeFont(d_, font_);
    XFreeGC(d_, pgc_);
    XFreePixmap(d_, frame_);
    XFreePixmap(d_, base_);
  }

  void paint(std::chrono::milliseconds elapsed, bool whole) override {
    const long ms = static_cast<long>(elapsed.count());
    dirty_.clear();
    if (!built_) {
      drawDesktop();
      built_ = true;
      whole = true;
    }
    // A line scrolled four times a second, a video frame 30 times, the clock
    // and the progress bar once a second.
    const long top = ms / 250, videoFrame = ms * 30 / 1000, second = ms / 1000;
    if (top != top_) {
      top_ = top;
      drawText();
      dirty_.push_back(at_.editorBody);
      dirty_.push_back(at_.editorStatus);
    }
    if (videoFrame != videoFrame_ && video_) {
      videoFrame_ = videoFrame;
      drawVideo();
      dirty_.push_back(at_.video);
    }
    if (second != second_) {
      second_ = second;
      drawClockAndProgress();
      dirty_.push_back(at_.clock);
      dirty_.push_back(at_.progress);
    }
    // The pointer wanders over the whole desktop, never still.
    const double t = static_cast<double>(ms) / 1000.0;
    const int px = at_.width / 2 + static_cast<int>((at_.width / 2 - 40) * std::sin(t * 0.45));
    const int py = at_.panelY / 2 + static_cast<int>((at_.panelY / 2 - 30) * std::sin(t * 0.71 + 1.0));
    if (px != pointerX_ || py != pointerY_ || whole) {
      dirty_.push_back(pointerRect(pointerX_, pointerY_));
      pointerX_ = px;
      pointerY_ = py;
      dirty_.push_back(pointerRect(px, py));
    }
    if (whole) {
      dirty_.assign(1, XRectangle{0, 0, static_cast<unsigned short>(at_.width),
                                  static_cast<unsigned short>(at_.height)});
    }
    if (dirty_.empty()) return;
    // Composed off screen, so a capture never catches the pointer half drawn.
    for (const auto& r : dirty_) XCopyArea(d_, base_, frame_, pgc_, r.x, r.y, r.width, r.height, r.x, r.y);
    drawPointer();
    for (const auto& r : dirty_) XCopyArea(d_, frame_, win_, gc_, r.x, r.y, r.width, r.height, r.x, r.y);
  }

 private:
  void fill(Drawable to, unsigned long rgb, int x, int y, int w, int h) {
    XSetForeground(d_, pgc_, rgb);
    XFillRectangle(d_, to, pgc_, x, y, static_cast<unsigned>(std::max(w, 1)), static_cast<unsigned>(std::max(h, 1)));
  }
  void fill(unsigned long rgb, const XRectangle& r) { fill(base_, rgb, r.x, r.y, r.width, r.height); }
  void text(unsigned long rgb, int x, int baseline, std::string_view s) {
    XSetForeground(d_, pgc_, rgb);
    XDrawString(d_, base_, pgc_, x, baseline, s.data(), static_cast<int>(s.size()));
  }
  // A window's frame and title bar; the caller fills the inside.
  void windowFrame(const XRectangle& r, std::string_view title, bool active) {
    fill(0x6b7280, r);
    fill(base_, 0xffffff, r.x + 1, r.y + 1, r.width - 2, r.height - 2);
    fill(base_, active ? 0x2b579a : 0xd8dce3, r.x + 1, r.y + 1, r.width - 2, OfficeLayout::titleH - 1);
    text(active ? 0xffffff : 0x303030, r.x + 12, r.y + OfficeLayout::titleH / 2 + ascent_ / 2, title);
    for (int i = 0; i < 3; ++i) {
      fill(base_, active ? 0xdfe6f2 : 0x8a8f99, r.x + r.width - 30 - i * 28, r.y + 9, 12, 12);
    }
  }

  void drawDesktop() {
    const auto& a = at_;
    fill(base_, 0x2f6a8f, 0, 0, a.width, a.height);
    const char* icons[] = {"Documents", "Pictures", "Music", "Projects", "Trash"};
    const unsigned long iconColours[] = {0xf2c14e, 0x5fad56, 0xe07a5f, 0x81b1d8, 0xb8bec6};
    for (int i = 0; i < 5; ++i) {
      const int y = 24 + i * 96;
      fill(base_, iconColours[i], 36, y, 48, 40);
      fill(base_, 0xffffff, 36, y + 40, 48, 6);
      text(0xffffff, 60 - static_cast<int>(std::string_view(icons[i]).size()) * charW_ / 2, y + 62, icons[i]);
    }
    // The panel along the bottom: a start button, the open windows, a tray.
    fill(base_, 0x1f2329, 0, a.panelY, a.width, OfficeLayout::panelH);
    fill(base_, 0x2b579a, 6, a.panelY + 6, 90, OfficeLayout::panelH - 12);
    text(0xffffff, 30, a.panelY + OfficeLayout::panelH / 2 + ascent_ / 2, "Start");
    const char* windowButtons[] = {"notes.txt - Editor", "Clip - Player", "Budget - Sheets", "Inbox - Mail"};
    for (int i = 0; i < 4; ++i) {
      const int x = 110 + i * 190;
      fill(base_, i == 0 ? 0x4a5361 : 0x333a44, x, a.panelY + 6, 180, OfficeLayout::panelH - 12);
      text(0xe8eaed, x + 10, a.panelY + OfficeLayout::panelH / 2 + ascent_ / 2, windowButtons[i]);
    }
    for (int i = 0; i < 4; ++i) fill(base_, 0x9aa3ad, a.width - 210 + i * 22, a.panelY + 13, 14, 14);

    windowFrame(a.editor, "notes.txt - Editor", true);
    fill(base_, 0xf3f4f6, a.editor.x + 1, a.editor.y + OfficeLayout::titleH, a.editor.width - 2,
         OfficeLayout::toolbarH);
    for (int i = 0; i < 8; ++i) {
      fill(base_, 0xc4c9d1, a.editor.x + 10 + i * 30, a.editor.y + OfficeLayout::titleH + 5, 20, 20);
    }

    windowFrame(a.player, "Clip - Player", false);
    fill(0x111111, XRectangle{static_cast<short>(a.player.x + 1), static_cast<short>(a.player.y + OfficeLayout::titleH),
                               static_cast<unsigned short>(a.player.width - 2),
                               static_cast<unsigned short>(a.player.height - OfficeLayout::titleH - 1)});
    fill(base_, 0xe8eaed, a.video.x, a.progress.y - 4, 24, 16);  // the play button

    windowFrame(a.sheet, "Budget - Sheets", false);
    const int cellW = 90, cellH = 22, top = a.sheet.y + OfficeLayout::titleH + 8;
    for (int row = 0; top + (row + 1) * cellH < a.sheet.y + a.sheet.height; ++row) {
      for (int col = 0; 10 + (col + 1) * cellW < a.sheet.width; ++col) {
        const int x = a.sheet.x + 10 + col * cellW, y = top + row * cellH;
        fill(base_, row == 0 || col == 0 ? 0xe5e7eb : 0xffffff, x, y, cellW - 1, cellH - 1);
        char cell[32];
        if (row == 0) std::snprintf(cell, sizeof cell, "%c", 'A' + col);
        else if (col == 0) std::snprintf(cell, sizeof cell, "%d", row);
        else std::snprintf(cell, sizeof cell, "%d.%02d", (row * 37 + col * 53) % 900 + 10, (row * col * 7) % 100);
        text(0x202020, x + 6, y + cellH / 2 + ascent_ / 2, cell);
      }
    }
  }

  // The line with this number: words picked by it, a heading now and then,
  // an empty line between paragraphs.
  std::string line(long n, int maxChars) const {
    if (n % 9 == 8) return {};
    Lcg rng{static_cast<std::uint32_t>(n) * 2654435761u + 7};
    std::string s;
    if (n % 27 == 0) {
      s = "Section " + std::to_string(n / 27 + 1) + ": ";
      maxChars = std::min(maxChars, 40);
    }
    const int want = static_cast<int>(30 + rng.next() % 110);
    while (static_cast<int>(s.size()) < std::min(want, maxChars)) {
      s += words[rng.next() % std::size(words)];
      s += rng.next() % 11 == 0 ? ", " : " ";
    }
    s.resize(std::min<std::size_t>(s.size(), static_cast<std::size_t>(std::max(maxChars, 0))));
    return s;
  }

  void drawText() {
    const auto& b = at_.editorBody;
    fill(0xffffff, b);
    fill(base_, 0xf0f1f3, b.x, b.y, OfficeLayout::gutterW, b.height);
    const int rows = b.height / OfficeLayout::lineH;
    const int maxChars = (b.width - OfficeLayout::gutterW - 16) / charW_;
    for (int i = 0; i < rows; ++i) {
      const long n = top_ + i;
      const int baseline = b.y + i * OfficeLayout::lineH + OfficeLayout::lineH / 2 + ascent_ / 2;
      char number[24];
      std::snprintf(number, sizeof number, "%5ld", n + 1);
      text(0x8a8f99, b.x + 4, baseline, number);
      text(n % 27 == 0 ? 0x1a4f9c : 0x202020, b.x + OfficeLayout::gutterW + 8, baseline, line(n, maxChars));
    }
    const auto& st = at_.editorStatus;
    fill(0xe5e7eb, st);
    char status[64];
    std::snprintf(status, sizeof status, "Ln %ld, Col 1    UTF-8    Plain text", top_ + 1);
    text(0x303030, st.x + 10, st.y + st.height / 2 + ascent_ / 2, status);
  }

  // Colours that drift, a bright blob crossing, and grain on every pixel:
  // as costly to encode as real footage, frame after frame.
  void drawVideo() {
    constexpr int w = OfficeLayout::videoW, h = OfficeLayout::videoH;
    const double f = static_cast<double>(videoFrame_);
    Lcg grain{static_cast<std::uint32_t>(videoFrame_) * 747796405u + 1};
    const double bx = w / 2 + (w / 3) * std::sin(f * 0.05), by = h / 2 + (h / 3) * std::cos(f * 0.07);
    // Every term varies along one axis only, so the sines and the blob's
    // falloff are worked out per column and per row, not per pixel.
    double red[w], blobX[w], green[h], blobY[h], blue[w + h];
    for (int x = 0; x < w; ++x) {
      red[x] = 90 + 80 * std::sin(x * 0.02 + f * 0.10);
      blobX[x] = std::exp(-(x - bx) * (x - bx) / 900.0);
    }
    for (int y = 0; y < h; ++y) {
      green[y] = 70 + 60 * std::sin(y * 0.03 - f * 0.08);
      blobY[y] = 160.0 * std::exp(-(y - by) * (y - by) / 900.0);
    }
    for (int i = 0; i < w + h; ++i) blue[i] = 110 + 70 * std::sin(i * 0.015 + f * 0.06);
    auto channel = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)); };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double add = blobX[x] * blobY[y] + static_cast<double>(grain.next() % 41) - 20;
        videoPixels_[static_cast<std::size_t>(y) * w + x] =
            channel(red[x] + add) << 16 | channel(green[y] + add) << 8 | channel(blue[x + y] + add);
      }
    }
    XPutImage(d_, base_, pgc_, video_, 0, 0, at_.video.x, at_.video.y, w, h);
  }

  void drawClockAndProgress() {
    const auto& c = at_.clock;
    fill(0x1f2329, c);
    char clock[64];
    const long s = second_ + 9 * 3600 + 41 * 60;  // a working morning
    std::snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", s / 3600 % 24, s / 60 % 60, s % 60);
    text(0xe8eaed, c.x + 12, c.y + c.height / 2 + ascent_ / 2, clock);
    const auto& p = at_.progress;
    fill(0x3a3f47, p);
    fill(base_, 0x4f9de0, p.x, p.y, static_cast<int>(p.width * ((second_ % 120) + 1) / 120), p.height);
  }

  XRectangle pointerRect(int x, int y) const {
    const int x0 = std::clamp(x - 1, 0, at_.width - 1), y0 = std::clamp(y - 1, 0, at_.height - 1);
    return XRectangle{static_cast<short>(x0), static_cast<short>(y0),
                      static_cast<unsigned short>(std::min(OfficeLayout::pointerW + 2, at_.width - x0)),
                      static_cast<unsigned short>(std::min(OfficeLayout::pointerH + 2, at_.height - y0))};
  }

  // An arrow, black with a white edge, its tip at the pointer's position.
  void drawPointer() {
    auto at = [this](int dx, int dy) {
      return XPoint{static_cast<short>(pointerX_ + dx), static_cast<short>(pointerY_ + dy)};
    };
    XPoint outline[] = {at(0, 0), at(0, 17), at(4, 13), at(7, 19), at(9, 18), at(6, 12), at(12, 12), at(0, 0)};
    XSetForeground(d_, pgc_, 0x000000);
    XFillPolygon(d_, frame_, pgc_, outline, 7, Nonconvex, CoordModeOrigin);
    XSetForeground(d_, pgc_, 0xffffff);
    XDrawLines(d_, frame_, pgc_, outline, 8, CoordModeOrigin);
  }

  Display* d_;
  Window win_;
  GC gc_;
  OfficeLayout at_;
  Pixmap base_ = 0;   // the desktop without the pointer
  Pixmap frame_ = 0;  // with it, copied to the window where it changed
  GC pgc_ = nullptr;
  XFontStruct* font_ = nullptr;
  int charW_ = 6, ascent_ = 10;
  std::vector<std::uint32_t> videoPixels_;
  XImage* video_ = nullptr;
  std::vector<XRectangle> dirty_;
  bool built_ = false;
  long top_ = -1, videoFrame_ = -1, second_ = -1;
  int pointerX_ = 0, pointerY_ = 0;
};

// The office desktop as it looks at its start, never changing again: what
// an unattended session shows most of the time.
class StillScene final : public Scene {
 public:
  StillScene(Display* d, Window win, GC gc, int width, int height) : office_(d, win, gc, width, height) {}
  void paint(std::chrono::milliseconds, bool whole) override {
    if (painted_ && !whole) return;
    office_.paint(std::chrono::milliseconds(0), true);
    painted_ = true;
  }

 private:
  OfficeScene office_;
  bool painted_ = false;
};

}  // namespace scene_detail

// The scene with this name drawn on `win` with `gc` (whose clip the scene
// keeps), or nullptr for a name it does not know.
inline std::unique_ptr<Scene> makeScene(std::string_view name, Display* d, Window win, GC gc, int width, int height) {
  if (name == "pattern") return std::make_unique<scene_detail::PatternScene>(d, win, gc, width, height);
  if (name == "office") return std::make_unique<scene_detail::OfficeScene>(d, win, gc, width, height);
  if (name == "still") return std::make_unique<scene_detail::StillScene>(d, win, gc, width, height);
  return nullptr;
}

}  // namespace quillmar::testing
