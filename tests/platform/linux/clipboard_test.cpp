/*
 * Tests the Linux desktop clipboard on a virtual X server shared by the whole suite, with the
 * xclip program as the other party. Each test opens its own Xlib connection, used to own or clear
 * the CLIPBOARD selection directly, while the desktop under test connects to the same display. The
 * tests cover round trips both ways, the 4096-byte limits on read and written text, a clipboard
 * with no owner, an owner that never answers and an owner that refuses every target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

#include "platform/linux/clipboard.h"
#include "platform/linux/desktop.h"
#include "platform/linux/xvfb.h"
#include "support/eventually.h"

namespace quillmar::platform {
namespace {

// xclip is the other program; it reads DISPLAY, which the Xvfb sets.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A failed popen yields empty output, which a caller cannot tell apart from an empty clipboard.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to exit, so all of its output has been appended by now.
  pclose(p);
  return out;
}

// xclip -i stays in the background serving the text until another owner
// takes the selection.
void xclipSets(const std::string& text) {
  FILE* p = popen("xclip -selection clipboard -i", "w");
  ASSERT_NE(p, nullptr);
  fwrite(text.data(), 1, text.size(), p);
  // Closing the pipe ends xclip's input; callers still poll with eventually before relying on
  // xclip owning the selection.
  pclose(p);
}

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once per suite and deleted in TearDownTestSuite.
    xvfb_ = new testing::Xvfb(640, 480);
    ASSERT_TRUE(xvfb_->ok());
  }
  static void TearDownTestSuite() { delete xvfb_; }
  void SetUp() override {
    client_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(client_, nullptr);
    clipboard_ = XInternAtom(client_, "CLIPBOARD", False);
  }
  void TearDown() override { XCloseDisplay(client_); }

  void clearSelection() {
    // Setting the owner to None with CurrentTime clears the selection even though this client is
    // not the owner; XSync makes sure the server has done it before the desktop reads.
    XSetSelectionOwner(client_, clipboard_, None, CurrentTime);
    XSync(client_, False);
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  Display* client_ = nullptr;
  Atom clipboard_ = 0;
  // Member initialisers run when the fixture is constructed, after SetUpTestSuite has set xvfb_,
  // so dereferencing it here depends on that order.
  LinuxDesktop desktop_{xvfb_->display()};
};

TEST_F(ClipboardTest, RoundTripWithAnotherProgram) {
  const std::string ours = "h\u00e9llo \u4e16\u754c\nline two";
  ASSERT_TRUE(desktop_.SetClipboardText(ours));
  EXPECT_EQ(shell("xclip -selection clipboard -o"), ours);
  // The desktop offers UTF8_STRING as its only text target.
  EXPECT_EQ(shell("xclip -selection clipboard -o -t TARGETS"), "TARGETS\nUTF8_STRING\n");
  auto back = desktop_.ClipboardText();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ours);

  xclipSets("from xclip \u00fc");
  ASSERT_TRUE(testing::eventually([&] {
    auto t = desktop_.ClipboardText();
    return t && *t == "from xclip \u00fc";
  }));
  // Taking the selection back ends the background xclip.
  ASSERT_TRUE(desktop_.SetClipboardText(""));
  EXPECT_EQ(shell("xclip -selection clipboard -o"), "");
  auto empty = desktop_.ClipboardText();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(ClipboardTest, LimitOfReadText) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "\u4e16";  // 6000 bytes
         return s;
       }(),
       false},
      {std::string(300000, 'b'), false},  // large enough for an incremental transfer
  };
  for (const auto& c : cases) {
    xclipSets(c.text);
    // wc -c ends its count with a newline, so 4096 bytes must read as "4096\n".
    ASSERT_TRUE(testing::eventually([&] { return shell("xclip -selection clipboard -o | wc -c") ==
                                                 std::to_string(c.text.size()) + "\n"; }));
    auto got = desktop_.ClipboardText();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got) << c.text.size();
      EXPECT_EQ(got.error().text(), "clipboard text exceeds 4 KB");
    }
  }
  // Taking the selection ends the background xclip left over from the last case.
  ASSERT_TRUE(desktop_.SetClipboardText("done"));
}

TEST_F(ClipboardTest, LimitOfWrittenText) {
  // Both text over 4096 bytes and an embedded NUL are refused with the same message.
  for (const std::string& bad : {std::string(4097, 'x'), std::string("a\0b", 3)}) {
    auto r = desktop_.SetClipboardText(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid clipboard text");
  }
  EXPECT_TRUE(desktop_.SetClipboardText(std::string(4096, 'x')));
}

TEST_F(ClipboardTest, NoOwnerMeansNoText) {
  ASSERT_TRUE(desktop_.SetClipboardText("gone soon"));
  clearSelection();
  auto r = desktop_.ClipboardText();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard has no text");
}

TEST_F(ClipboardTest, OwnerThatNeverAnswersIsBusy) {
  Window w = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(client_, clipboard_, w, CurrentTime);
  XSync(client_, False);
  // This client never reads its events, so the request goes unanswered.
  X11Clipboard clipboard(xvfb_->display(), std::chrono::milliseconds(200));
  auto r = clipboard.text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard is busy");
  XDestroyWindow(client_, w);
  XSync(client_, False);
}

TEST_F(ClipboardTest, OwnerWithoutTextAnswersNoText) {
  Window w = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(client_, clipboard_, w, CurrentTime);
  XSync(client_, False);
  std::thread refuser([&] {
    // Answers every conversion with "no such target", like an image owner.
    XEvent ev;
    XNextEvent(client_, &ev);
    if (ev.type == SelectionRequest) {
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = ev.xselectionrequest.requestor;
      reply.selection = ev.xselectionrequest.selection;
      reply.target = ev.xselectionrequest.target;
      // A property of None is how a selection owner refuses a conversion.
      reply.property = None;
      reply.time = ev.xselectionrequest.time;
      XSendEvent(client_, reply.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(client_);
    }
  });
  auto r = desktop_.ClipboardText();
  // Joined before the checks, so the thread's use of client_ ends before TearDown closes it.
  refuser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard has no text");
  XDestroyWindow(client_, w);
  XSync(client_, False);
}

}  // namespace
}  // namespace quillmar::platform
