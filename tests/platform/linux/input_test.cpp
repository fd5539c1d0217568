#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "support/utf8_encode.h"
#include "base/context.h"
#include "platform/linux/desktop.h"
#include "platform/geometry.h"
#include "platform/linux/xvfb.h"
#include "support/eventually.h"

namespace quillmar::platform {
namespace {

using host::Control;
using host::Rect;

struct Seen {
  int type = 0;
  KeySym sym = 0;  // keys
  unsigned button = 0;
  int x = 0, y = 0;
  bool operator==(const Seen&) const = default;
};

// A full-screen window that has the keyboard focus and records what reaches it.
class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb(1920, 1080);
    ASSERT_TRUE(xvfb_->ok());
  }
  static void TearDownTestSuite() { delete xvfb_; }

  void SetUp() override {
    client_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(client_, nullptr);
    window_ = testing::colourWindow(client_, 0, 0, 1920, 1080, 0x202020);
    XSelectInput(client_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    XSetInputFocus(client_, window_, RevertToParent, CurrentTime);
    XSync(client_, False);
  }
  void TearDown() override {
    desktop_.reset();
    XCloseDisplay(client_);
  }

  // Collects events until `count` key or button events arrived (hang guard).
  std::vector<Seen> collect(size_t count) {
    std::vector<Seen> seen;
    testing::eventually([&] {
      while (XPending(client_) > 0) {
        XEvent ev;
        XNextEvent(client_, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
          // The keysym as bound when it arrives: with Shift the second column.
          int index = (ev.xkey.state & ShiftMask) ? 1 : 0;
          KeySym sym = XLookupKeysym(&ev.xkey, index);
          if (sym == NoSymbol && index == 1) sym = XLookupKeysym(&ev.xkey, 0);
          seen.push_back(Seen{ev.type, sym, 0, 0, 0});
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          seen.push_back(Seen{ev.type, 0, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
        }
      }
      return seen.size() >= count;
    });
    return seen;
  }

  // The text the key presses spell, modifiers left out.
  static std::string typed(const std::vector<Seen>& seen) {
    std::string out;
    for (const auto& s : seen) {
      if (s.type != KeyPress || s.sym == XK_Shift_L) continue;
      if (s.sym == XK_Return) {
        out += '\n';
      } else if (s.sym == XK_Tab) {
        out += '\t';
      } else if ((s.sym & 0xff000000) == 0x01000000) {
        out += quillmar::testing::utf8(static_cast<char32_t>(s.sym & 0xffffff));
      } else {
        out += quillmar::testing::utf8(static_cast<char32_t>(s.sym));
      }
    }
    return out;
  }

  base::Result<void> run(Control c) { return desktop_->Control(ctx_, c); }

  std::pair<int, int> pointer() {
    Window r, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(client_, DefaultRootWindow(client_), &r, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  Display* client_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<LinuxDesktop> desktop_ = std::make_unique<LinuxDesktop>(xvfb_->display());
  base::ContextPtr ctx_ = base::background();
};

TEST_F(InputTest, TypesTextIncludingCharactersMissingFromTheKeymap) {
  const std::string text = "Quillmar \u4e16\u754c";
  ASSERT_TRUE(run(Control{.Type = "text", .Text = text}));
  auto seen = collect(2 * 11 + 2);  // 11 characters, Shift around the Q
  EXPECT_EQ(typed(seen), text);
}

TEST_F(InputTest, TabAndLineBreaksArePresses) {
  ASSERT_TRUE(run(Control{.Type = "text", .Text = "a\tb\r\nc"}));
  auto seen = collect(12);
  EXPECT_EQ(typed(seen), "a\tb\n\nc");
}

// Another client's keymap changes, undone when the test ends however it ends.
class KeymapEdit {
 public:
  explicit KeymapEdit(Display* d) : d_(d) { XDisplayKeycodes(d_, &min_, &max_); }
  ~KeymapEdit() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      XChangeKeyboardMapping(d_, it->first, static_cast<int>(it->second.size()), it->second.data(), 1);
    }
    XSync(d_, False);
  }
  // A spare keycode that the adapter bound is put back empty, as the
  // adapter would leave it.
  void set(int code, KeySym lower, KeySym upper, bool spare = false) {
    int per = 0;
    KeySym* row = XGetKeyboardMapping(d_, static_cast<KeyCode>(code), 1, &per);
    saved_.emplace_back(code, std::vector<KeySym>(row, row + per));
    if (spare) std::fill(saved_.back().second.begin(), saved_.back().second.end(), NoSymbol);
    XFree(row);
    KeySym pair[2] = {lower, upper};
    XChangeKeyboardMapping(d_, code, 2, pair, 1);
    XSync(d_, False);
  }
  // A keycode with nothing on it.
  int emptyCode() {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per);
    int found = 0;
    for (int code = max_; code >= min_ && !found; --code) {
      const KeySym* row = map + static_cast<size_t>(code - min_) * per;
      if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) found = code;
    }
    XFree(map);
    return found;
  }

 private:
  Display* d_;
  int min_ = 0, max_ = 0;
  std::vector<std::pair<int, std::vector<KeySym>>> saved_;
};

// The adapter keeps its copy of the keymap between messages; another
// client's change must still reach the next keystroke. Here 'q' moves to a
// keycode of its own and its old keycode types 'z': a stale copy would press
// the old keycode and type 'z'.
TEST_F(InputTest, AKeymapChangedBetweenMessagesIsUsed) {
  ASSERT_TRUE(run(Control{.Type = "text", .Text = "q"}));
  EXPECT_EQ(typed(collect(2)), "q");  // read before the change below
  KeymapEdit edit(client_);
  const KeyCode oldQ = XKeysymToKeycode(client_, XK_q);
  const int freeCode = edit.emptyCode();
  ASSERT_NE(oldQ, 0);
  ASSERT_NE(freeCode, 0);
  edit.set(oldQ, XK_z, XK_Z);
  edit.set(freeCode, XK_q, XK_Q);

  ASSERT_TRUE(run(Control{.Type = "text", .Text = "q"}));
  EXPECT_EQ(typed(collect(2)), "q");
}

// A character bound to a spare keycode, whose keycode another program then
// takes (a new layout, say), is bound anew rather than typed as whatever the
// keycode means now.
TEST_F(InputTest, ABindingAnotherProgramReplacedIsMadeAgain) {
  const std::string world = "\u4e16";
  ASSERT_TRUE(run(Control{.Type = "text", .Text = world}));
  EXPECT_EQ(typed(collect(2)), world);
  const KeyCode bound = XKeysymToKeycode(client_, 0x01004e16);
  ASSERT_NE(bound, 0);
  KeymapEdit edit(client_);
  edit.set(bound, XK_z, XK_Z, true);

  ASSERT_TRUE(run(Control{.Type = "text", .Text = world}));
  EXPECT_EQ(typed(collect(2)), world);
}

// A client reads a keycode's symbol when it handles the event, which may be
// after the next input message: the spare binding must still be there.
TEST_F(InputTest, TypedCharactersSurviveTheNextMessage) {
  ASSERT_TRUE(run(Control{.Type = "text", .Text = "ok \u4e16\u754c"}));
  ASSERT_TRUE(run(Control{.Type = "key", .Key = "enter"}));
  auto seen = collect(12);
  EXPECT_EQ(typed(seen), "ok \u4e16\u754c\n");
}

// A second client that reads key presses while typing goes on, as an
// application does, looking each keysym up when it handles the event.
class KeyReader {
 public:
  // Xlib loads its copy of the keymap at the first lookup; `loadKeymap`
  // does that before any typing.
  KeyReader(const std::string& display, size_t count, std::chrono::microseconds perEvent, bool loadKeymap = true)
      : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    Window w = testing::colourWindow(d_, 0, 0, 1920, 1080, 0x202020);
    XSelectInput(d_, w, KeyPressMask);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    if (loadKeymap) {
      XKeyEvent probe{};
      probe.display = d_;
      probe.keycode = 38;
      XLookupKeysym(&probe, 0);
    }
    XSync(d_, False);
    thread_ = std::thread([this, count, perEvent] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (got_.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (XPending(d_) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type != KeyPress) continue;
        std::this_thread::sleep_for(perEvent);
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        std::lock_guard lock(mu_);
        got_.push_back(sym);
      }
    });
  }
  ~KeyReader() {
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  size_t seen() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Every keysym read, once the reader has its count or gave up.
  std::vector<KeySym> all() {
    thread_.join();
    return got_;
  }

 private:
  Display* d_;
  std::mutex mu_;
  std::vector<KeySym> got_;
  std::thread thread_;
};

std::vector<KeySym> unicodeKeySyms(char32_t first, size_t n) {
  std::vector<KeySym> out;
  for (size_t i = 0; i < n; ++i) out.push_back(0x01000000 | (first + i));
  return out;
}

std::string utf8Of(const std::vector<KeySym>& syms) {
  std::string out;
  for (KeySym s : syms) out += quillmar::testing::utf8(static_cast<char32_t>(s & 0xffffff));
  return out;
}

void expectSame(const std::vector<KeySym>& got, const std::vector<KeySym>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "character " << i;
}

// Typing and new bindings go on while the client reads: it sees every
// character as it was typed.
TEST_F(InputTest, BusyClientReadsEveryBoundCharacter) {
  constexpr size_t kTexts = 100;
  auto want = unicodeKeySyms(0x4e00, 2 * kTexts);
  KeyReader reader(xvfb_->display(), want.size(), std::chrono::microseconds(0));
  ASSERT_TRUE(reader.ok());
  for (size_t i = 0; i < kTexts; ++i) {
    // Two characters new to the keymap per message.
    ASSERT_TRUE(run(Control{.Type = "text", .Text = utf8Of({want[2 * i], want[2 * i + 1]})}));
    // Stay at most two messages ahead, so spares are not reused under the reader.
    ASSERT_TRUE(testing::eventually([&] { return reader.seen() + 4 >= 2 * (i + 1); }));
  }
  expectSame(reader.all(), want);
}

// A client that loads its keymap at the text's first key sees no binding made
// while it loads, so a text's bindings are all made before its first key.
TEST_F(InputTest, ClientLoadingItsKeymapAtTheFirstKeySeesTheWholeText) {
  for (int round = 0; round < 20; ++round) {
    std::vector<KeySym> want = {XK_o, XK_k};
    for (KeySym s : unicodeKeySyms(0x6000 + 8 * round, 8)) want.push_back(s);
    KeyReader reader(xvfb_->display(), want.size(), std::chrono::microseconds(0), false);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(run(Control{.Type = "text", .Text = "ok" + utf8Of({want.begin() + 2, want.end()})}));
    expectSame(reader.all(), want);
  }
}

// One text with many more new characters than there are spare keycodes,
// read by a client slower than the typing.
TEST_F(InputTest, SlowClientReadsALongTextThatOutrunsTheSpares) {
  auto want = unicodeKeySyms(0x5000, 120);
  KeyReader reader(xvfb_->display(), want.size(), std::chrono::microseconds(300));
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(run(Control{.Type = "text", .Text = utf8Of(want)}));
  expectSame(reader.all(), want);
}

// Every key's XKB symbols and types, so a test can tell which keys changed.
std::vector<std::vector<unsigned long>> xkbKeys(Display* d) {
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  std::vector<std::vector<unsigned long>> keys;
  if (!xkb) return keys;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    std::vector<unsigned long> k{XkbKeyGroupInfo(xkb, code)};
    for (int g = 0; g < XkbKeyNumGroups(xkb, code); ++g) k.push_back(XkbKeyKeyTypeIndex(xkb, code, g));
    for (int i = 0; i < XkbKeyNumSyms(xkb, code); ++i) k.push_back(XkbKeySymsPtr(xkb, code)[i]);
    keys.push_back(std::move(k));
  }
  XkbFreeKeyboard(xkb, 0, True);
  return keys;
}

// Binding writes a range of keys at once; the keys between the spares must
// come back unchanged, and release restores the whole map.
TEST_F(InputTest, BindingLeavesOtherKeysAsTheyWere) {
  auto before = xkbKeys(client_);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(run(Control{.Type = "text", .Text = "a\u4e16\u754c\u00e9\U0001F600"}));
  collect(2 * 5);
  auto during = xkbKeys(client_);
  ASSERT_EQ(during.size(), before.size());
  int changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (during[i] == before[i]) continue;
    changed++;
    EXPECT_EQ(before[i], std::vector<unsigned long>{0}) << "key " << i << " from the lowest was not a spare";
  }
  EXPECT_EQ(changed, 4);
  desktop_->Release();
  EXPECT_EQ(xkbKeys(client_), before);
}

TEST_F(InputTest, SpareKeycodeIsUnboundAfterwards) {
  ASSERT_TRUE(run(Control{.Type = "text", .Text = "\u00e9\U0001F600"}));
  collect(4);
  desktop_->Release();
  XSync(client_, False);
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(client_, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(client_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < (maxCode - minCode + 1) * per; ++i) EXPECT_NE(map[i], KeySym{0x0101F600});
  XFree(map);
}

TEST_F(InputTest, CancelledTextTypesNothing) {
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto r = desktop_->Control(ctx, Control{.Type = "text", .Text = "abc"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  ASSERT_TRUE(run(Control{.Type = "key", .Key = "esc"}));
  auto seen = collect(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sym, KeySym{XK_Escape});
}

TEST_F(InputTest, NamedKeysPressAndRelease) {
  struct Case {
    const char* name;
    KeySym sym;
  } cases[] = {{"f2", XK_F2}, {"page_up", XK_Prior}, {"enter", XK_Return}, {"media_play_pause", XF86XK_AudioPlay},
               {"cmd", XK_Super_L}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(Control{.Type = "key", .Key = c.name})) << c.name;
    auto seen = collect(2);
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0], (Seen{KeyPress, c.sym})) << c.name;
    EXPECT_EQ(seen[1], (Seen{KeyRelease, c.sym})) << c.name;
  }
}

TEST_F(InputTest, ShortcutsKeepTheirOrder) {
  struct Case {
    std::vector<std::string> keys;
    KeySym mod, key;
  } cases[] = {{{"mod", "v"}, XK_Control_L, XK_v}, {{"mod", "z"}, XK_Control_L, XK_z}, {{"alt", "tab"}, XK_Alt_L, XK_Tab}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(Control{.Type = "shortcut", .Keys = c.keys}));
    auto seen = collect(4);
    std::vector<Seen> want = {{KeyPress, c.mod}, {KeyPress, c.key}, {KeyRelease, c.key}, {KeyRelease, c.mod}};
    EXPECT_EQ(seen, want) << c.keys[1];
  }
}

TEST_F(InputTest, PointerClickLandsOnTheMappedPixel) {
  ASSERT_TRUE(run(Control{.Type = "pointer", .X = 0.5, .Y = 0.25, .Click = true}));
  auto seen = collect(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{ButtonPress, 0, 1, 959, 269}));
  EXPECT_EQ(seen[1], (Seen{ButtonRelease, 0, 1, 959, 269}));

  ASSERT_TRUE(desktop_->PointerInBounds(ctx_, Rect{100, 200, 300, 400}, Control{.Type = "pointer", .X = 1, .Y = 1}));
  XSync(client_, False);
  EXPECT_EQ(pointer(), (std::pair{299, 399}));

  for (auto [x, y] : {std::pair{-0.1, 0.5}, {0.5, 1.5}, {std::nan(""), 0.0}}) {
    auto r = desktop_->PointerInBounds(ctx_, Rect{0, 0, 1920, 1080}, Control{.Type = "pointer", .X = x, .Y = y});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "pointer position unavailable");
  }
  auto empty = desktop_->PointerInBounds(ctx_, Rect{10, 10, 10, 20}, Control{.Type = "pointer", .X = 0, .Y = 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "pointer position unavailable");
}

TEST_F(InputTest, RelativeMovesRoundHalvesAwayFromZero) {
  ASSERT_TRUE(run(Control{.Type = "pointer", .X = 0.5, .Y = 0.5}));
  XSync(client_, False);
  auto [x0, y0] = pointer();
  ASSERT_TRUE(run(Control{.Type = "move", .DX = 2.5, .DY = -2.5}));
  ASSERT_TRUE(testing::eventually([&] { return pointer() == std::pair{x0 + 3, y0 - 3}; }));
  ASSERT_TRUE(run(Control{.Type = "move", .DX = 0.4, .DY = -10.6}));
  ASSERT_TRUE(testing::eventually([&] { return pointer() == std::pair{x0 + 3, y0 - 14}; }));
}

TEST_F(InputTest, WheelNotchesInBothDirections) {
  ASSERT_TRUE(run(Control{.Type = "scroll", .DY = 2}));
  ASSERT_TRUE(run(Control{.Type = "scroll", .DY = -0.6}));
  auto seen = collect(6);
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].button, 4u) << i;
  EXPECT_EQ(seen[4].button, 5u);
  EXPECT_EQ(seen[4].type, ButtonPress);
  EXPECT_EQ(seen[5].type, ButtonRelease);
}

TEST_F(InputTest, ReleaseLiftsAHeldRightButton) {
  ASSERT_TRUE(run(Control{.Type = "button", .Button = "right", .Down = true}));
  auto down = collect(1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].type, ButtonPress);
  EXPECT_EQ(down[0].button, 3u);
  desktop_->Release();
  auto up = collect(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].type, ButtonRelease);
  EXPECT_EQ(up[0].button, 3u);
  // Nothing is held any more: a second Release sends nothing.
  desktop_->Release();
  ASSERT_TRUE(run(Control{.Type = "key", .Key = "esc"}));
  auto after = collect(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].sym, KeySym{XK_Escape});
}

// The host captures and injects from different threads at once; neither may
// disturb the other.
TEST_F(InputTest, CaptureAndInputRunSideBySide) {
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, failures{0};
  std::thread capture([&] {
    while (!stop) {
      auto f = desktop_->Frame(ctx_, host::Preset{.FPS = 30, .Width = 640, .Quality = 70});
      (f ? frames : failures)++;
    }
  });
  const std::string text = "side by side \u00e9";
  ASSERT_TRUE(run(Control{.Type = "text", .Text = text}));
  auto seen = collect(2 * 14);
  ASSERT_TRUE(testing::eventually([&] { return frames > 3; }));
  stop = true;
  capture.join();
  EXPECT_EQ(typed(seen), text);
  EXPECT_EQ(failures, 0);
}

TEST_F(InputTest, UnknownTypesDoNothing) {
  EXPECT_TRUE(run(Control{.Type = "ping"}));
}

TEST(RoundHalfAway, Table) {
  struct Case {
    double in;
    int32_t want;
  } cases[] = {{2.5, 3}, {-2.5, -3}, {0.4, 0}, {-0.4, 0}, {0.5, 1}, {-1000, -1000}, {1e12, INT32_MAX}};
  for (auto c : cases) EXPECT_EQ(roundHalfAway(c.in), c.want) << c.in;
}

TEST(MapPointer, Table) {
  struct Case {
    Rect b;
    double x, y;
    std::optional<Point> want;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1, 1, Point{1919, 1079}},
      {{0, 0, 1920, 1080}, 0.5, 0, Point{959, 0}},
      {{-1920, 0, 0, 1080}, 0, 0, Point{-1920, 0}},
      {{0, 0, 1, 1}, 1, 1, Point{0, 0}},
      {{0, 0, 0, 1080}, 0.5, 0.5, std::nullopt},
      {{0, 0, 100, 100}, 1.01, 0, std::nullopt},
      {{0, 0, 100, 100}, 0, -0.01, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mapPointer(c.b, c.x, c.y), c.want) << c.x << "," << c.y;
}

}  // namespace
}  // namespace quillmar::platform
