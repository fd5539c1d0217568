// Clipboard text: the size rules on the UTF-16 block and on its UTF-8 form,
// and real round trips through the Windows clipboard.
#include "platform/windows/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/windows/desktop.h"
#include "platform/windows/test_window.h"

namespace quillmar::platform {
namespace {

std::u16string repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

std::string repeat(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(ClipboardBlock, SizeRulesApplyToTheBlockAndToItsUTF8Form) {
  struct Case {
    const char* name;
    std::u16string block;  // the whole block, its zero unit included
    size_t bytes;          // what GlobalSize reports
    std::string want;      // text, or the error
    bool ok;
  };
  auto a4096 = repeat(u'a', 4096) + u'\0';
  auto a4097 = repeat(u'a', 4097) + u'\0';
  auto cjk2000 = repeat(u'\u4e16', 2000) + u'\0';  // 4002 bytes of UTF-16, 6000 of UTF-8
  auto cjk1365 = repeat(u'\u4e16', 1365) + u'\0';  // 4095 bytes of UTF-8
  const Case cases[] = {
      {"8194 bytes: 4096 ASCII characters and the zero", a4096, 8194, std::string(4096, 'a'), true},
      {"8196 bytes", a4097, 8196, "clipboard text exceeds 4 KB", false},
      {"small UTF-16, too much UTF-8", cjk2000, 4002, "clipboard text exceeds 4 KB", false},
      {"4095 bytes of three-byte characters", cjk1365, 2732, repeat("\u4e16", 1365), true},
      {"only the zero", u"\0", 2, "", true},
      {"empty block", u"\0", 0, "clipboard text exceeds 4 KB", false},
      {"one byte", u"\0", 1, "clipboard text exceeds 4 KB", false},
      {"reading stops at the first zero", u"abc\0def\0", 16, "abc", true},
      {"no zero at all", u"abcd", 8, "abcd", true},
      {"odd byte count reads whole units", u"ab\0", 5, "ab", true},
      {"unpaired surrogates", u"x\xD800y\xDC00\0", 10, "x\uFFFDy\uFFFD", true},
      {"a pair", u"\xD83D\xDE00\0", 6, "\U0001F600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clipboardTextFromBlock(c.block.data(), c.bytes);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(ClipboardBlock, TextToWriteIsCheckedAndZeroTerminated) {
  EXPECT_EQ(*clipboardBlockFromText(""), std::u16string(1, u'\0'));
  EXPECT_EQ(*clipboardBlockFromText("h\u00e9\U0001F600"), (std::u16string{u'h', u'\u00e9', 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(clipboardBlockFromText(std::string(4096, 'x'))->size(), 4097u);
  for (const std::string& bad : {std::string(4097, 'x'), std::string("a\0b", 3), std::string(1, '\0')}) {
    auto r = clipboardBlockFromText(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid clipboard text");
  }
}

// Raw access to the clipboard, for what the adapter never writes itself.
class RealClipboard : public ::testing::Test {
 protected:
  RealClipboard() { desktop_.SetClipboardOwner(owner_.hwnd()); }

  void putRaw(UINT format, const void* data, size_t bytes) {
    ASSERT_TRUE(OpenClipboard(owner_.hwnd()));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(GlobalLock(block), data, bytes);
    GlobalUnlock(block);
    if (!SetClipboardData(format, block)) GlobalFree(block);
    CloseClipboard();
  }
  void putBitmapOnly() {
    ASSERT_TRUE(OpenClipboard(owner_.hwnd()));
    EmptyClipboard();
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
    ReleaseDC(nullptr, screen);
    if (!SetClipboardData(CF_BITMAP, bitmap)) DeleteObject(bitmap);
    CloseClipboard();
  }
  // The CF_UNICODETEXT block as Windows holds it.
  std::u16string rawText() {
    std::u16string out;
    if (!OpenClipboard(owner_.hwnd())) return u"(busy)";
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      SIZE_T size = GlobalSize(h);
      auto* p = static_cast<const char16_t*>(GlobalLock(h));
      if (p) out.assign(p, size / 2);
      GlobalUnlock(h);
    } else {
      out = u"(none)";
    }
    CloseClipboard();
    return out;
  }

  testing::TestWindow owner_{{0, 0, 50, 50}, RGB(0, 0, 0)};
  WindowsDesktop desktop_;
};

TEST_F(RealClipboard, RoundTripsUnicodeText) {
  for (const std::string& text : {std::string("Quillmar \u4e16\u754c \U0001F600"), std::string("one\r\ntwo\tthree"),
                                  std::string(4096, 'q'), std::string(1365, 'x') + std::string("\u4e16")}) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(desktop_.SetClipboardText(text));
    auto back = desktop_.ClipboardText();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, text);
  }
  ASSERT_TRUE(desktop_.SetClipboardText("h\u00e9"));
  EXPECT_EQ(rawText(), (std::u16string{u'h', u'\u00e9', 0}));
}

TEST_F(RealClipboard, EmptyTextLeavesOnlyTheTerminatingZero) {
  ASSERT_TRUE(desktop_.SetClipboardText("something"));
  ASSERT_TRUE(desktop_.SetClipboardText(""));
  EXPECT_EQ(rawText(), std::u16string(1, u'\0'));
  auto back = desktop_.ClipboardText();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "");
}

TEST_F(RealClipboard, ReadsUpTo8194BytesAndChecksTheUTF8Form) {
  auto a4096 = repeat(u'a', 4096) + u'\0';
  putRaw(CF_UNICODETEXT, a4096.data(), 8194);
  auto whole = desktop_.ClipboardText();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, std::string(4096, 'a'));

  auto a4097 = repeat(u'a', 4097) + u'\0';
  putRaw(CF_UNICODETEXT, a4097.data(), 8196);
  auto tooBig = desktop_.ClipboardText();
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "clipboard text exceeds 4 KB");

  auto cjk = repeat(u'\u4e16', 2000) + u'\0';
  putRaw(CF_UNICODETEXT, cjk.data(), cjk.size() * 2);
  auto wide = desktop_.ClipboardText();
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "clipboard text exceeds 4 KB");
}

TEST_F(RealClipboard, RefusesWhatItMustNotWrite) {
  ASSERT_TRUE(desktop_.SetClipboardText("kept"));
  for (const std::string& bad : {std::string(4097, 'x'), std::string("a\0b", 3)}) {
    auto r = desktop_.SetClipboardText(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid clipboard text");
  }
  EXPECT_EQ(*desktop_.ClipboardText(), "kept");
}

TEST_F(RealClipboard, AnImageIsNoText) {
  putBitmapOnly();
  auto r = desktop_.ClipboardText();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard has no text");
}

TEST_F(RealClipboard, WithoutAnOwnerWindowTheClipboardIsBusy) {
  ASSERT_TRUE(desktop_.SetClipboardText("before"));
  WindowsDesktop ownerless;
  auto read = ownerless.ClipboardText();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "clipboard is busy");
  auto write = ownerless.SetClipboardText("after");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "clipboard is busy");
  EXPECT_EQ(*desktop_.ClipboardText(), "before");
}

TEST_F(RealClipboard, OpenInAnotherThreadIsBusyAtOnce) {
  ASSERT_TRUE(desktop_.SetClipboardText("before"));
  std::atomic<int> state = 0;  // 1: holding, 2: let go
  std::thread other([&] {
    bool opened = OpenClipboard(nullptr);
    state = opened ? 1 : -1;
    while (state == 1) Sleep(5);
    if (opened) CloseClipboard();
  });
  while (state == 0) Sleep(5);
  ASSERT_EQ(state.load(), 1);
  auto read = desktop_.ClipboardText();
  auto write = desktop_.SetClipboardText("after");
  state = 2;
  other.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "clipboard is busy");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "clipboard is busy");
  EXPECT_EQ(*desktop_.ClipboardText(), "before");
}

}  // namespace
}  // namespace quillmar::platform
