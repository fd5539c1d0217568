#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "platform/linux/capture.h"
#include "platform/linux/desktop.h"
#include "platform/geometry.h"
#include "platform/linux/xvfb.h"

namespace quillmar::platform {
namespace {

using host::Preset;
using host::Rect;

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Image decode(const host::Bytes& jpeg) {
  Image img;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &img.width, &img.height, &sub, &space) == 0) {
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) != 0) {
      img = Image{};
    }
  }
  tjDestroy(tj);
  return img;
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > 24) return false;
  }
  return true;
}

constexpr std::array<int, 3> red{255, 0, 0}, black{0, 0, 0}, blue{0, 0, 255};

// Size rules, including the 1080 cap and the limits.
TEST(OutputSize, Table) {
  struct Case {
    int64_t w, h, target;
    Size want;
  } cases[] = {
      {3840, 2160, 1920, {1920, 1080}}, {2560, 1600, 1920, {1728, 1080}}, {1920, 1200, 1920, {1728, 1080}},
      {1280, 1024, 1920, {1280, 1024}}, {1080, 1920, 1920, {607, 1080}},  {1920, 1080, 1920, {1920, 1080}},
      {2560, 1440, 1920, {1920, 1080}}, {2000, 1, 1920, {1920, 1}},       {3840, 2160, 0, {3840, 2160}},
      {10000, 8000, 0, {10000, 8000}},  {1920, 1080, 1280, {1280, 720}},  {800, 600, -5, {800, 600}},
  };
  for (const auto& c : cases) {
    auto got = outputSize(c.w, c.h, c.target);
    ASSERT_TRUE(got) << c.w << "x" << c.h;
    EXPECT_EQ(*got, c.want) << c.w << "x" << c.h << " to " << c.target;
  }
  for (auto [w, h] : {std::pair<int64_t, int64_t>{40000, 1}, {10000, 9000}, {0, 10}, {10, 0}, {-5, 10}, {32769, 2}}) {
    auto got = outputSize(w, h, 1920);
    ASSERT_FALSE(got) << w << "x" << h;
    EXPECT_EQ(got.error().text(), "unsupported display size");
  }
}

TEST(DescribeDisplays, PrimaryFirstThenLeftThenTop) {
  std::vector<MonitorBounds> in = {
      {{1920, 0, 3840, 1080}, false, 3},
      {{0, 0, 1920, 1080}, true, 1},
      {{-1920, 500, 0, 1580}, false, 2},
      {{-1920, 0, 0, 500}, false, 4},
      {{5000, 0, 5000, 1080}, false, 5},  // empty: left out
  };
  auto out = describeDisplays(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].NativeHandle, 1u);
  EXPECT_TRUE(out[0].Primary);
  EXPECT_EQ(out[1].NativeHandle, 4u);
  EXPECT_EQ(out[2].NativeHandle, 2u);
  EXPECT_EQ(out[3].NativeHandle, 3u);
  EXPECT_EQ(out[3].Width, 1920);
  EXPECT_EQ(out[2].Height, 1080);
}

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb(2560, 1600);
    ASSERT_TRUE(xvfb_->ok());
    client_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(client_, nullptr);
    // A red block at (100, 100)-(300, 250), a blue one at (2000, 1200) and a
    // white one at (600, 400)-(800, 600).
    testing::colourWindow(client_, 100, 100, 200, 150, 0xff0000);
    testing::colourWindow(client_, 2000, 1200, 300, 200, 0x0000ff);
    testing::colourWindow(client_, 600, 400, 200, 200, 0xffffff);
    // Pointer away from the blocks unless a test moves it.
    XWarpPointer(client_, None, DefaultRootWindow(client_), 0, 0, 0, 0, 1200, 50);
    XSync(client_, False);
  }
  static void TearDownTestSuite() {
    XCloseDisplay(client_);
    delete xvfb_;
  }
  void warp(int x, int y) {
    XWarpPointer(client_, None, DefaultRootWindow(client_), 0, 0, 0, 0, x, y);
    XSync(client_, False);
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline Display* client_ = nullptr;
  LinuxDesktop desktop_{xvfb_->display()};
  base::ContextPtr ctx_ = base::background();
};

TEST_F(CaptureTest, WholeScreenAtSourceSizeShowsTheWindowsWhereTheyAre) {
  auto jpeg = desktop_.Frame(ctx_, Preset{.FPS = 10, .Width = 0, .Quality = 92});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 2560);
  ASSERT_EQ(img.height, 1600);
  EXPECT_TRUE(near(img.at(110, 110), red));
  EXPECT_TRUE(near(img.at(290, 240), red));
  EXPECT_TRUE(near(img.at(90, 90), black));
  EXPECT_TRUE(near(img.at(310, 260), black));
  EXPECT_TRUE(near(img.at(2150, 1300), blue));
}

TEST_F(CaptureTest, PresetWidthScalesDownWithTheHeightCap) {
  auto jpeg = desktop_.Frame(ctx_, Preset{.FPS = 10, .Width = 1920, .Quality = 83});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 1728);
  ASSERT_EQ(img.height, 1080);
  // (200, 175) in the source is (135, 118) after scaling by 1080/1600.
  EXPECT_TRUE(near(img.at(135, 118), red));
  EXPECT_TRUE(near(img.at(1451, 877), blue));
}

TEST_F(CaptureTest, RectangleOfTheScreen) {
  auto jpeg = desktop_.FrameInBounds(ctx_, Preset{.FPS = 10, .Width = 1920, .Quality = 92}, Rect{1900, 1100, 2500, 1500});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 600);
  ASSERT_EQ(img.height, 400);
  EXPECT_TRUE(near(img.at(95, 95), black));
  EXPECT_TRUE(near(img.at(105, 105), blue));
  EXPECT_TRUE(near(img.at(395, 295), blue));
  EXPECT_TRUE(near(img.at(405, 305), black));
}

// Odd and one-pixel sizes: the 4:2:0 planes round up, the image must not,
// and colour must stay with its pixel on every row.
TEST_F(CaptureTest, OddAndTinySizesKeepSizeAndColours) {
  struct Case {
    Rect bounds;
    int64_t target;
    int width, height;
    std::array<int, 2> redAt;
    std::optional<std::array<int, 2>> blackAt;  // well away from the block's edges
  } cases[] = {
      {{0, 0, 401, 301}, 0, 401, 301, {200, 175}, {{380, 175}}},
      {{150, 150, 151, 151}, 0, 1, 1, {0, 0}, {}},
      {{120, 120, 123, 220}, 0, 3, 100, {1, 99}, {}},
      {{0, 0, 2560, 1600}, 1001, 1001, 625, {78, 68}, {{600, 300}}},
      {{101, 101, 299, 249}, 99, 99, 74, {98, 73}, {}},
      {{0, 200, 2560, 201}, 1920, 1920, 1, {150, 0}, {{1000, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto jpeg = desktop_.FrameInBounds(ctx_, Preset{.FPS = 10, .Width = c.target, .Quality = 92}, c.bounds);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    Image img = decode(*jpeg);
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    EXPECT_TRUE(near(img.at(c.redAt[0], c.redAt[1]), red));
    if (c.blackAt) {
      EXPECT_TRUE(near(img.at((*c.blackAt)[0], (*c.blackAt)[1]), black));
    }
  }
}

// JPEG stores full-range YCbCr; video-range planes would still look roughly
// right but turn black grey and white dull.
TEST_F(CaptureTest, FlatAreasKeepTheFullRange) {
  for (int64_t target : {0, 150}) {
    Preset p{.FPS = 10, .Width = target, .Quality = 92};
    auto jpeg = desktop_.FrameInBounds(ctx_, p, Rect{500, 300, 900, 700});
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    Image img = decode(*jpeg);
    // Points of the 400 × 400 source, wherever scaling put them.
    auto at = [&](int x, int y) { return img.at(x * img.width / 400, y * img.height / 400); };
    auto white = at(200, 200), dark = at(30, 30);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(white[i], 251) << "target " << target;
      EXPECT_LE(dark[i], 4) << "target " << target;
    }
  }
}

TEST_F(CaptureTest, PartsOutsideTheScreenAreBlack) {
  auto jpeg = desktop_.FrameInBounds(ctx_, Preset{.FPS = 10, .Width = 0, .Quality = 92}, Rect{2400, 1400, 2700, 1700});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 300);
  EXPECT_TRUE(near(img.at(10, 10), red) || near(img.at(10, 10), black));
  EXPECT_TRUE(near(img.at(250, 250), black));
}

TEST_F(CaptureTest, PointerIsDrawnAtItsPlaceAndClipped) {
  auto nonRed = [&](const Image& img) {
    int count = 0;
    for (int y = 0; y < 150; ++y) {
      for (int x = 0; x < 200; ++x) count += !near(img.at(x, y), red);
    }
    return count;
  };
  Preset p{.FPS = 10, .Width = 0, .Quality = 95};
  Rect block{100, 100, 300, 250};
  warp(1200, 50);
  auto without = desktop_.FrameInBounds(ctx_, p, block);
  ASSERT_TRUE(without);
  EXPECT_EQ(nonRed(decode(*without)), 0);
  warp(200, 175);
  auto with = desktop_.FrameInBounds(ctx_, p, block);
  ASSERT_TRUE(with);
  EXPECT_GT(nonRed(decode(*with)), 20);
  // Half the pointer hangs over the block's left edge.
  warp(100, 175);
  auto clipped = desktop_.FrameInBounds(ctx_, p, block);
  ASSERT_TRUE(clipped);
  EXPECT_GT(nonRed(decode(*clipped)), 0);
  warp(1200, 50);
}

// The DAMAGE extension and the pointer tell a still screen from a changed
// one: nothing is read or encoded until something is drawn, mapped or moved,
// and then the new picture is the one returned.
TEST_F(CaptureTest, AStillScreenIsNotCapturedAgainUntilSomethingChanges) {
  const Preset p{.FPS = 10, .Width = 0, .Quality = 92};
  warp(1200, 50);
  auto first = desktop_.FrameIfChanged(ctx_, p, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(first->jpeg.empty());
  ASSERT_TRUE(first->stamp);

  Window canvas = testing::colourWindow(client_, 1000, 800, 100, 100, 0x00ff00);
  GC gc = XCreateGC(client_, canvas, 0, nullptr);
  Window mapped = 0;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::pair<int, int>> at;  // a pixel that shows the change
    std::array<int, 3> colour{};
  } cases[] = {
      {"a window drawn into",
       [&] {
         XSetForeground(client_, gc, 0xff0000);
         XFillRectangle(client_, canvas, gc, 10, 10, 40, 40);
       },
       std::pair{1030, 830}, red},
      {"a window mapped", [&] { mapped = testing::colourWindow(client_, 1300, 800, 50, 50, 0x0000ff); }, std::pair{1320, 820},
       blue},
      {"the pointer moved", [&] { warp(1250, 60); }, std::nullopt},
  };

  auto stamp = *first->stamp;
  // Creating the canvas above changed the screen already.
  auto drawn = desktop_.FrameIfChanged(ctx_, p, std::nullopt, stamp);
  ASSERT_TRUE(drawn);
  ASSERT_FALSE(drawn->jpeg.empty());
  stamp = *drawn->stamp;
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      auto still = desktop_.FrameIfChanged(ctx_, p, std::nullopt, stamp);
      ASSERT_TRUE(still) << c.what;
      EXPECT_TRUE(still->jpeg.empty()) << "before " << c.what;
      EXPECT_EQ(still->stamp, stamp) << "before " << c.what;
    }
    c.change();
    XSync(client_, False);
    auto changed = desktop_.FrameIfChanged(ctx_, p, std::nullopt, stamp);
    ASSERT_TRUE(changed) << c.what;
    ASSERT_FALSE(changed->jpeg.empty()) << c.what;
    ASSERT_TRUE(changed->stamp);
    EXPECT_NE(*changed->stamp, stamp) << c.what;
    if (c.at) {
      EXPECT_TRUE(near(decode(changed->jpeg).at(c.at->first, c.at->second), c.colour)) << c.what;
    }
    stamp = *changed->stamp;
  }
  // Another rectangle is another picture, then still like the whole.
  auto part = desktop_.FrameIfChanged(ctx_, p, Rect{0, 0, 640, 480}, stamp);
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->jpeg.empty());
  auto partAgain = desktop_.FrameIfChanged(ctx_, p, Rect{0, 0, 640, 480}, part->stamp);
  ASSERT_TRUE(partAgain);
  EXPECT_TRUE(partAgain->jpeg.empty());
  // Without a stamp to compare with, there is always a picture.
  auto fresh = desktop_.FrameIfChanged(ctx_, p, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->jpeg.empty());

  XFreeGC(client_, gc);
  XDestroyWindow(client_, canvas);
  XDestroyWindow(client_, mapped);
  XSync(client_, False);
  warp(1200, 50);
}

// Without shared memory (a remote X server) frames come from XGetImage.
TEST_F(CaptureTest, PlainGetImageGivesTheSamePicture) {
  FrameGrabber grabber(xvfb_->display());
  grabber.disableShm();
  auto jpeg = grabber.grab(ctx_, Preset{.FPS = 10, .Width = 1920, .Quality = 92}, Rect{0, 0, 2560, 1600});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 1728);
  ASSERT_EQ(img.height, 1080);
  EXPECT_TRUE(near(img.at(135, 118), red));
  EXPECT_TRUE(near(img.at(1451, 877), blue));
  EXPECT_TRUE(near(img.at(20, 20), black));
}

TEST_F(CaptureTest, SizeErrors) {
  for (Rect r : {Rect{0, 0, 40000, 1}, Rect{0, 0, 10000, 9000}, Rect{10, 10, 10, 20}, Rect{50, 50, 40, 60}}) {
    auto jpeg = desktop_.FrameInBounds(ctx_, Preset{.FPS = 10, .Width = 1920, .Quality = 92}, r);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().text(), "unsupported display size");
  }
}

TEST_F(CaptureTest, CancelledContextCapturesNothing) {
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto jpeg = desktop_.Frame(ctx, Preset{.FPS = 10, .Width = 1920, .Quality = 92});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().is(base::ErrorKind::canceled));
}

TEST_F(CaptureTest, InfoDescribesTheScreen) {
  auto info = desktop_.Info();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Platform, "Linux");
  EXPECT_EQ(info->Resolution, "2560 \u00d7 1600");
  ASSERT_EQ(info->Displays.size(), 1u);
  EXPECT_TRUE(info->Displays[0].Primary);
  EXPECT_TRUE(info->DisplayRefresh && info->PresentationStart && info->KeyboardFunctionKeys);
  EXPECT_EQ(desktop_.Dimensions(), (Size{2560, 1600}));
}

// Two monitors on one wide screen. Monitors made by a client last only while
// it stays connected, so the suite keeps its connection open.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    client_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(client_, nullptr);
    root_ = DefaultRootWindow(client_);
    left_ = testing::addMonitor(client_, "LEFT", 0, 0, 1920, 1080, false);
    right_ = testing::addMonitor(client_, "RIGHT", 1920, 0, 1920, 1080, true);  // the primary, holding the real output
    testing::colourWindow(client_, 2000, 100, 100, 100, 0xff0000);
    XSync(client_, False);
  }
  void TearDown() override { XCloseDisplay(client_); }

  testing::Xvfb xvfb_{3840, 1080};
  Display* client_ = nullptr;
  Window root_ = 0;
  Atom left_ = 0, right_ = 0;
};

TEST_F(MonitorTest, InventoryOrderBoundsAndRemoval) {
  LinuxDesktop desktop(xvfb_.display());
  auto displays = desktop.DisplayInventory();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0].Primary);
  EXPECT_EQ(displays[0].NativeHandle, right_);
  EXPECT_FALSE(displays[1].Primary);
  EXPECT_EQ(displays[1].NativeHandle, left_);
  EXPECT_EQ(displays[1].Width, 1920);
  EXPECT_EQ(displays[1].Height, 1080);

  auto rightBounds = desktop.DisplayBounds(right_);
  ASSERT_TRUE(rightBounds);
  EXPECT_EQ(*rightBounds, (Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(desktop.DisplayBounds(left_), (Rect{0, 0, 1920, 1080}));

  // The primary is the right-hand monitor: Frame shows it, not the origin.
  auto jpeg = desktop.Frame(base::background(), Preset{.FPS = 10, .Width = 1920, .Quality = 92});
  ASSERT_TRUE(jpeg);
  Image img = decode(*jpeg);
  ASSERT_EQ(img.width, 1920);
  EXPECT_TRUE(near(img.at(150, 150), red));

  XRRDeleteMonitor(client_, root_, left_);
  XSync(client_, False);
  EXPECT_FALSE(desktop.DisplayBounds(left_));
  EXPECT_TRUE(desktop.DisplayBounds(right_));
  EXPECT_EQ(desktop.DisplayInventory().size(), 1u);
}

TEST(LostDisplay, BecomesAnErrorNotAHang) {
#if defined(__SANITIZE_THREAD__)
  // libX11 unlocks its display lock twice when an I/O error handler returns
  // instead of exiting; TSan reports that flaw of the library, not ours.
  GTEST_SKIP() << "libX11's I/O error recovery is not TSan-clean";
#endif
  Preset p{.FPS = 10, .Width = 0, .Quality = 80};
  // Another suite's Xvfb could take the freed display number at once, and
  // the desktop would then reconnect to it. Xvfb -displayfd ignores lock
  // files and picks the first number whose socket it can bind, so hold the
  // abstract socket that servers bind and clients try first; bound but not
  // listening, it refuses the desktop's reconnects. When another server was
  // quicker, start over on a new display.
  std::unique_ptr<LinuxDesktop> lost;
  int held = -1;
  for (int attempt = 0; attempt < 5 && held < 0; ++attempt) {
    auto xvfb = std::make_unique<testing::Xvfb>(640, 480);
    ASSERT_TRUE(xvfb->ok());
    lost = std::make_unique<LinuxDesktop>(xvfb->display());
    ASSERT_TRUE(lost->Frame(base::background(), p));
    xvfb->stop();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + xvfb->display().substr(1);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      held = fd;
    } else {
      ::close(fd);
      lost.reset();
    }
  }
  ASSERT_GE(held, 0) << "another display server took the freed number every time";
  LinuxDesktop& desktop = *lost;
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } release{held};
  EXPECT_FALSE(desktop.Frame(base::background(), p));
  EXPECT_FALSE(desktop.Info());
  EXPECT_TRUE(desktop.DisplayInventory().empty());
  EXPECT_FALSE(desktop.Control(base::background(), host::Control{.Type = "click", .Button = "left"}));
  EXPECT_FALSE(desktop.ClipboardText());
}

}  // namespace
}  // namespace quillmar::platform
