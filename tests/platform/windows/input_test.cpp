// Input injection: the exact SendInput records (byte by byte, through a
// recording sender) and real input reaching real windows.
#include "platform/windows/input.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/windows/desktop.h"
#include "platform/windows/test_window.h"

namespace quillmar::platform {
namespace {

template <class T>
T read(const std::array<uint8_t, 40>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// One event as Windows would read it from the 40 bytes.
struct Event {
  uint32_t kind = 0;
  int64_t a = 0, b = 0, c = 0;  // key: code, scan; mouse: dx, dy, wheel data
  uint32_t flags = 0;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.kind ? "key{" : "mouse{") << std::hex << e.a << "," << e.b << "," << std::dec << e.c << " flags 0x"
            << std::hex << e.flags << std::dec << "}";
}

Event key(int vk, int scan, uint32_t flags) { return Event{1, vk, scan, 0, flags}; }
Event mouse(int dx, int dy, int data, uint32_t flags) { return Event{0, dx, dy, data, flags}; }

constexpr uint32_t ext = KEYEVENTF_EXTENDEDKEY, up = KEYEVENTF_KEYUP, uni = KEYEVENTF_UNICODE;

// Records every SendInput call; refuses those listed in refuse (by index).
struct Recorder {
  std::vector<std::array<uint8_t, 40>> records;
  std::vector<Event> events;
  std::vector<std::string> problems;  // anything but count 1, size 40, zeroed padding
  std::vector<size_t> refuse;
  std::vector<std::pair<int, int>> cursor;
  bool cursorFails = false;
  std::function<void()> afterSend;

  WindowsInput input() {
    return WindowsInput(
        [this](UINT count, const INPUT* in, int size) -> UINT {
          if (count != 1 || size != 40) problems.push_back("count/size");
          std::array<uint8_t, 40> b;
          std::memcpy(b.data(), in, 40);
          records.push_back(b);
          events.push_back(decode(b));
          size_t index = records.size() - 1;
          if (afterSend) afterSend();
          for (size_t r : refuse) {
            if (r == index) return 0;
          }
          return 1;
        },
        [this](int x, int y) -> BOOL {
          cursor.emplace_back(x, y);
          return !cursorFails;
        });
  }

  Event decode(const std::array<uint8_t, 40>& b) {
    Event e;
    e.kind = read<uint32_t>(b, 0);
    if (read<uint32_t>(b, 4) != 0) problems.push_back("padding after kind");
    if (e.kind == 1) {
      e.a = read<uint16_t>(b, 8);
      e.b = read<uint16_t>(b, 10);
      e.flags = read<uint32_t>(b, 12);
      for (size_t i = 16; i < 40; ++i) {
        if (b[i] != 0) problems.push_back("keyboard byte " + std::to_string(i));
      }
    } else {
      e.a = read<int32_t>(b, 8);
      e.b = read<int32_t>(b, 12);
      e.c = read<int32_t>(b, 16);
      e.flags = read<uint32_t>(b, 20);
      for (size_t i = 24; i < 40; ++i) {
        if (b[i] != 0) problems.push_back("mouse byte " + std::to_string(i));
      }
    }
    return e;
  }
};


TEST(InputRecord, KeyboardAndMouseRecordsAreLaidOutByteForByte) {
  Recorder rec;
  auto in = rec.input();
  ASSERT_TRUE(in.key(0x2E, 0, KEYEVENTF_KEYUP));
  ASSERT_TRUE(in.mouse(-7, 300, MOUSEEVENTF_WHEEL, -360));
  ASSERT_EQ(rec.records.size(), 2u);
  const auto& k = rec.records[0];
  const std::array<uint8_t, 16> keyHead = {1, 0, 0, 0, 0, 0, 0, 0, 0x2E, 0, 0, 0, 0x03, 0, 0, 0};
  EXPECT_TRUE(std::equal(keyHead.begin(), keyHead.end(), k.begin()));
  const auto& m = rec.records[1];
  const std::array<uint8_t, 24> mouseHead = {0,    0,    0,    0,    0, 0, 0, 0,  // kind 0, padding
                                             0xF9, 0xFF, 0xFF, 0xFF,              // dx -7
                                             0x2C, 0x01, 0,    0,                 // dy 300
                                             0x98, 0xFE, 0xFF, 0xFF,              // wheel -360
                                             0x00, 0x08, 0,    0};                // MOUSEEVENTF_WHEEL
  EXPECT_TRUE(std::equal(mouseHead.begin(), mouseHead.end(), m.begin())) << ::testing::PrintToString(m);
  EXPECT_TRUE(rec.problems.empty()) << rec.problems.front();
}

TEST(ExtendedKey, CoversNavigationDeleteWindowsAndMediaKeys) {
  for (int vk = 0; vk < 256; ++vk) {
    bool want = (vk >= 0x21 && vk <= 0x28) || vk == 0x2E || vk == 0x5B || (vk >= 0xAD && vk <= 0xB3);
    EXPECT_EQ(extendedKey(static_cast<uint16_t>(vk)), want) << std::hex << vk;
  }
}

struct ControlCase {
  const char* name;
  host::Control control;
  std::vector<Event> want;
};

TEST(Control, SendsTheEventsOfEachMessage) {
  const ControlCase cases[] = {
      {"page_up is extended both ways", {.Type = "key", .Key = "page_up"}, {key(0x21, 0, ext), key(0x21, 0, ext | up)}},
      {"enter is not", {.Type = "key", .Key = "enter"}, {key(0x0D, 0, 0), key(0x0D, 0, up)}},
      {"cmd is the left Windows key", {.Type = "key", .Key = "cmd"}, {key(0x5B, 0, ext), key(0x5B, 0, ext | up)}},
      {"a media key", {.Type = "key", .Key = "media_volume_mute"}, {key(0xAD, 0, ext), key(0xAD, 0, ext | up)}},
      {"f2", {.Type = "key", .Key = "f2"}, {key(0x71, 0, 0), key(0x71, 0, up)}},
      {"a modifier on its own", {.Type = "key", .Key = "shift"}, {key(0x10, 0, 0), key(0x10, 0, up)}},
      {"paste", {.Type = "shortcut", .Keys = {"mod", "v"}},
       {key(0x11, 0, 0), key(0x56, 0, 0), key(0x56, 0, up), key(0x11, 0, up)}},
      {"undo", {.Type = "shortcut", .Keys = {"mod", "z"}},
       {key(0x11, 0, 0), key(0x5A, 0, 0), key(0x5A, 0, up), key(0x11, 0, up)}},
      {"alt tab", {.Type = "shortcut", .Keys = {"alt", "tab"}},
       {key(0x12, 0, 0), key(0x09, 0, 0), key(0x09, 0, up), key(0x12, 0, up)}},
      {"accent and emoji", {.Type = "text", .Text = "\u00e9\U0001F600"},
       {key(0, 0xE9, uni), key(0, 0xE9, uni | up), key(0, 0xD83D, uni), key(0, 0xD83D, uni | up), key(0, 0xDE00, uni),
        key(0, 0xDE00, uni | up)}},
      {"carriage return and line feed are two Enters", {.Type = "text", .Text = "a\r\nb"},
       {key(0, 'a', uni), key(0, 'a', uni | up), key(0x0D, 0, 0), key(0x0D, 0, up), key(0x0D, 0, 0), key(0x0D, 0, up),
        key(0, 'b', uni), key(0, 'b', uni | up)}},
      {"tab is the Tab key", {.Type = "text", .Text = "\t"}, {key(0x09, 0, 0), key(0x09, 0, up)}},
      {"move rounds halves away from zero", {.Type = "move", .DX = 2.5, .DY = -2.5}, {mouse(3, -3, 0, 0x0001)}},
      {"a small move is a move of 0", {.Type = "move", .DX = 0.4, .DY = 0}, {mouse(0, 0, 0, 0x0001)}},
      {"scroll down", {.Type = "scroll", .DY = -3}, {mouse(0, 0, -360, 0x0800)}},
      {"scroll up, rounded", {.Type = "scroll", .DY = 1.5}, {mouse(0, 0, 240, 0x0800)}},
      // Out of the decoder's range, yet no overflow: the amount saturates.
      {"scroll far beyond the range", {.Type = "scroll", .DY = 1e12}, {mouse(0, 0, INT32_MAX, 0x0800)}},
      {"left click", {.Type = "click", .Button = "left"}, {mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}},
      {"right click", {.Type = "click", .Button = "right"}, {mouse(0, 0, 0, 0x0008), mouse(0, 0, 0, 0x0010)}},
      {"any other name is the left button", {.Type = "click", .Button = "middle"},
       {mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}},
      {"button up", {.Type = "button", .Button = "right", .Down = false}, {mouse(0, 0, 0, 0x0010)}},
      {"ping does nothing", {.Type = "ping"}, {}},
      {"clipboard does nothing here", {.Type = "clipboard_get"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto in = rec.input();
    auto r = in.control(base::background(), c.control, {1920, 1080});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rec.events, c.want);
    EXPECT_TRUE(rec.problems.empty()) << rec.problems.front();
    EXPECT_TRUE(rec.cursor.empty());
    EXPECT_TRUE(in.held().empty());
  }
}

TEST(Control, PointerPositionsWithSetCursorPosAndNeverAbsoluteMouseEvents) {
  Recorder rec;
  auto in = rec.input();
  auto ctx = base::background();
  ASSERT_TRUE(in.control(ctx, {.Type = "pointer", .X = 1, .Y = 1}, {1920, 1080}));
  ASSERT_TRUE(in.control(ctx, {.Type = "pointer", .X = 0.5, .Y = 0}, {1920, 1080}));
  ASSERT_TRUE(in.pointerInBounds(ctx, {-1920, 0, 0, 1080}, {.Type = "pointer", .X = 0, .Y = 0}));
  EXPECT_EQ(rec.cursor, (std::vector<std::pair<int, int>>{{1919, 1079}, {959, 0}, {-1920, 0}}));
  EXPECT_TRUE(rec.events.empty());

  ASSERT_TRUE(in.control(ctx, {.Type = "pointer", .X = 0.25, .Y = 0.5, .Click = true}, {1920, 1080}));
  EXPECT_EQ(rec.cursor.back(), (std::pair<int, int>{479, 539}));
  EXPECT_EQ(rec.events, (std::vector<Event>{mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}));
}

TEST(Control, PointerFailures) {
  Recorder rec;
  auto in = rec.input();
  auto ctx = base::background();
  for (auto [x, y] : {std::pair{1.5, 0.5}, std::pair{-0.1, 0.0}, std::pair{std::numeric_limits<double>::quiet_NaN(), 0.5}}) {
    auto r = in.control(ctx, {.Type = "pointer", .X = x, .Y = y, .Click = true}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "pointer position unavailable");
  }
  auto empty = in.control(ctx, {.Type = "pointer", .X = 0.5, .Y = 0.5}, {0, 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "pointer position unavailable");
  EXPECT_TRUE(rec.cursor.empty());

  rec.cursorFails = true;
  auto r = in.control(ctx, {.Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}, {1920, 1080});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pointer positioning failed");
  EXPECT_TRUE(rec.events.empty());  // no click after a failed move
}

TEST(Control, ACancelledContextSendsNothing) {
  Recorder rec;
  auto in = rec.input();
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  for (const char* type : {"move", "pointer", "click", "key", "text"}) {
    auto r = in.control(ctx, {.Type = type, .X = 0.5, .Y = 0.5, .Button = "left", .Text = "x", .Key = "enter"},
                        {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  }
  EXPECT_FALSE(in.pointerInBounds(ctx, {0, 0, 10, 10}, {.Type = "pointer"}));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(rec.cursor.empty());
}

TEST(Control, TextStopsBetweenCharactersWhenCancelled) {
  Recorder rec;
  auto in = rec.input();
  auto [ctx, cancel] = base::withCancel(base::background());
  rec.afterSend = [&, cancel = cancel] {
    if (rec.events.size() == 2) cancel();  // after the first character
  };
  auto r = in.control(ctx, {.Type = "text", .Text = "ab"}, {1920, 1080});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  EXPECT_EQ(rec.events, (std::vector<Event>{key(0, 'a', uni), key(0, 'a', uni | up)}));
}

TEST(Refusals, APressOrClickStillSendsItsSecondHalf) {
  {
    Recorder rec;
    rec.refuse = {0};
    auto in = rec.input();
    auto r = in.control(base::background(), {.Type = "click", .Button = "left"}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Windows blocked input to this window");
    EXPECT_EQ(rec.events, (std::vector<Event>{mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}));
  }
  {
    Recorder rec;
    rec.refuse = {1};
    auto in = rec.input();
    auto r = in.control(base::background(), {.Type = "key", .Key = "f5"}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Windows blocked input to this window");
    EXPECT_EQ(rec.events.size(), 2u);
  }
  {
    // A refused unit of a character ends the text after its pair.
    Recorder rec;
    rec.refuse = {0};
    auto in = rec.input();
    auto r = in.control(base::background(), {.Type = "text", .Text = "xy"}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(rec.events, (std::vector<Event>{key(0, 'x', uni), key(0, 'x', uni | up)}));
  }
}

TEST(Refusals, ShortcutReleasesTheModifierUnlessItsPressWasRefused) {
  {
    Recorder rec;
    rec.refuse = {0};
    auto in = rec.input();
    auto r = in.control(base::background(), {.Type = "shortcut", .Keys = {"mod", "c"}}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(rec.events, (std::vector<Event>{key(0x11, 0, 0)}));
  }
  {
    Recorder rec;
    rec.refuse = {1, 3};  // the letter's press and the modifier's release
    auto in = rec.input();
    auto r = in.control(base::background(), {.Type = "shortcut", .Keys = {"mod", "a"}}, {1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Windows blocked input to this window");
    EXPECT_EQ(rec.events, (std::vector<Event>{key(0x11, 0, 0), key(0x41, 0, 0), key(0x41, 0, up), key(0x11, 0, up)}));
  }
  {
    Recorder rec;
    rec.refuse = {3};  // only the modifier's release: ignored
    auto in = rec.input();
    EXPECT_TRUE(in.control(base::background(), {.Type = "shortcut", .Keys = {"alt", "tab"}}, {1920, 1080}));
  }
}

TEST(HeldButtons, TrackAcceptedTransitionsAndReleaseLiftsThem) {
  Recorder rec;
  auto in = rec.input();
  auto ctx = base::background();
  ASSERT_TRUE(in.control(ctx, {.Type = "button", .Button = "right", .Down = true}, {}));
  ASSERT_TRUE(in.control(ctx, {.Type = "button", .Button = "left", .Down = true}, {}));
  EXPECT_EQ(in.held(), (std::set<std::string>{"left", "right"}));
  ASSERT_TRUE(in.control(ctx, {.Type = "button", .Button = "left", .Down = false}, {}));
  EXPECT_EQ(in.held(), (std::set<std::string>{"right"}));
  rec.events.clear();
  in.release();
  EXPECT_EQ(rec.events, (std::vector<Event>{mouse(0, 0, 0, 0x0010)}));
  EXPECT_TRUE(in.held().empty());
  in.release();  // nothing left to lift
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(HeldButtons, RefusalsLeaveTheSetAsItWas) {
  Recorder rec;
  auto in = rec.input();
  auto ctx = base::background();
  rec.refuse = {0};
  EXPECT_FALSE(in.control(ctx, {.Type = "button", .Button = "left", .Down = true}, {}));
  EXPECT_TRUE(in.held().empty());
  ASSERT_TRUE(in.control(ctx, {.Type = "button", .Button = "right", .Down = true}, {}));
  rec.refuse = {2};
  EXPECT_FALSE(in.control(ctx, {.Type = "button", .Button = "right", .Down = false}, {}));
  EXPECT_EQ(in.held(), (std::set<std::string>{"right"}));  // a later Release tries again
  rec.refuse = {3};
  in.release();
  EXPECT_EQ(rec.events.back(), mouse(0, 0, 0, 0x0010));
  EXPECT_TRUE(in.held().empty());  // emptied even though Windows refused
}

// ---- Real input --------------------------------------------------------------

constexpr int editID = 101, buttonID = 102;

class RealInput : public ::testing::Test {
 protected:
  RealInput()
      : window_({100, 100, 600, 400}, RGB(230, 230, 230),
                [this](HWND, UINT msg, WPARAM wp, LPARAM, LRESULT&) {
                  if (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP ||
                      msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP) {
                    seen_.emplace_back(msg, wp);
                  }
                  if (msg == WM_COMMAND && LOWORD(wp) == buttonID && HIWORD(wp) == BN_CLICKED) ++clicks_;
                  return false;
                }) {
    edit_ = window_.addChild(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, {10, 10, 480, 40}, editID);
    button_ = window_.addChild(L"BUTTON", L"Press", BS_PUSHBUTTON, {200, 150, 300, 200}, buttonID);
    SetForegroundWindow(window_.hwnd());
    SetFocus(window_.hwnd());
    testing::pumpMessages();
  }

  std::wstring editText() {
    wchar_t buf[256] = {};
    GetWindowTextW(edit_, buf, 256);
    return buf;
  }

  testing::TestWindow window_;
  HWND edit_ = nullptr, button_ = nullptr;
  std::vector<std::pair<UINT, WPARAM>> seen_;
  int clicks_ = 0;
  WindowsDesktop desktop_;
};

TEST_F(RealInput, TypesUnicodeTextIntoAnEditControl) {
  SetFocus(edit_);
  testing::pumpMessages();
  auto ctx = base::background();
  ASSERT_TRUE(desktop_.Control(ctx, {.Type = "text", .Text = "Quillmar \u4e16\u754c"}));
  ASSERT_TRUE(desktop_.Control(ctx, {.Type = "text", .Text = "\U0001F600"}));
  const std::wstring want = L"Quillmar \u4e16\u754c\U0001F600";
  EXPECT_TRUE(testing::pumpUntil([&] { return editText() == want; })) << "edit holds " << narrow(editText());
}

TEST_F(RealInput, FunctionKeyGoesDownAndUp) {
  ASSERT_TRUE(desktop_.Control(base::background(), {.Type = "key", .Key = "f2"}));
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_, (std::vector<std::pair<UINT, WPARAM>>{{WM_KEYDOWN, VK_F2}, {WM_KEYUP, VK_F2}}));
}

TEST_F(RealInput, ShortcutArrivesInOrder) {
  ASSERT_TRUE(desktop_.Control(base::background(), {.Type = "shortcut", .Keys = {"mod", "v"}}));
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.size() >= 4; }));
  EXPECT_EQ(seen_, (std::vector<std::pair<UINT, WPARAM>>{
                       {WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, 'V'}, {WM_KEYUP, 'V'}, {WM_KEYUP, VK_CONTROL}}));
}

TEST_F(RealInput, ClickLandsOnAButtonAtTheMappedPosition) {
  const double w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  // The button's middle on the screen: window origin plus its place.
  const double x = (100 + 250) / (w - 1), y = (100 + 175) / (h - 1);
  ASSERT_TRUE(desktop_.Control(base::background(), {.Type = "pointer", .X = x, .Y = y, .Click = true}));
  EXPECT_TRUE(testing::pumpUntil([&] { return clicks_ == 1; }));
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 350);
  EXPECT_EQ(at.y, 275);
  EXPECT_TRUE(desktop_.held().empty());
}

TEST_F(RealInput, ReleaseLiftsAHeldRightButton) {
  SetCursorPos(150, 300);  // over the window itself, away from the controls
  testing::pumpMessages();
  ASSERT_TRUE(desktop_.Control(base::background(), {.Type = "button", .Button = "right", .Down = true}));
  ASSERT_TRUE(testing::pumpUntil([&] { return !seen_.empty(); }));
  EXPECT_EQ(desktop_.held(), (std::set<std::string>{"right"}));
  desktop_.Release();
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.size() >= 2; }));
  EXPECT_EQ(seen_[0].first, static_cast<UINT>(WM_RBUTTONDOWN));
  EXPECT_EQ(seen_[1].first, static_cast<UINT>(WM_RBUTTONUP));
  EXPECT_TRUE(desktop_.held().empty());
}

}  // namespace
}  // namespace quillmar::platform
