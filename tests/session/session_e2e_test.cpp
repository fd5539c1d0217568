// A whole session on this machine: the host service with the X11 desktop on
// its own Xvfb, the real connection service, and a controller on our own
// WebRTC transport over loopback. What the controller sends must reach a real
// X window; what the host streams must be real JPEGs of the screen.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/service.h"
#include "platform/linux/desktop.h"
#include "rtc/peer.h"
#include "support/eventually.h"
#include "support/relay_fixture.h"
#include "support/test_controller.h"
#include "support/utf8_encode.h"

// After the host's headers: Xlib's Status macro would rename its status
// record.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "platform/linux/xvfb.h"
#include "support/paths.h"
#undef Status

namespace quillmar::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TestController;
using testing::TestControllerOptions;

// Wider than the presets' 1920, so every frame is scaled down.
constexpr int screenWidth = 2400;
constexpr int screenHeight = 1200;
constexpr int scaledWidth = 1920;
constexpr int scaledHeight = 960;

// The target window, in screen pixels.
constexpr int windowX = 500, windowY = 350, windowSize = 200;
constexpr unsigned long windowColour = 0xff0000;

constexpr const char* adapterTimeout =
    "Phone could not reach this Wi-Fi adapter. Check the selected address, private-network firewall access, and "
    "guest Wi-Fi isolation.";

struct Seen {
  int type = 0;
  KeySym sym = 0;  // keys
  unsigned button = 0;
  int x = 0, y = 0;  // root coordinates, buttons
  bool operator==(const Seen&) const = default;
};

// A small coloured window with the keyboard focus that records the key and
// button events reaching it, on its own X connection.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    win_ = testing::colourWindow(d_, windowX, windowY, windowSize, windowSize, windowColour);
    XSelectInput(d_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TestWindow() {
    if (d_) XCloseDisplay(d_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool ok() const { return d_ != nullptr; }

  // Reads events until pred holds for everything seen so far (hang guard).
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred) {
    return eventually([&] {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          seen_.push_back(Seen{ev.type, keysymOf(ev.xkey), 0, 0, 0});
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          seen_.push_back(Seen{ev.type, 0, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
        }
      }
      return pred(seen_);
    });
  }
  bool waitCount(std::size_t n) {
    return waitUntil([n](const std::vector<Seen>& xs) { return xs.size() >= n; });
  }
  const std::vector<Seen>& seen() const { return seen_; }
  void clear() { seen_.clear(); }

  // A change on an otherwise still screen: the pointer, in the bottom right
  // corner, away from what the checks look at.
  void movePointer(int step) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, screenWidth - 100 - 10 * step, screenHeight - 100);
    XSync(d_, False);
  }

  // The text the key presses spell, modifiers left out.
  std::string typed() const {
    std::string out;
    for (const auto& s : seen_) {
      if (s.type != KeyPress || s.sym == XK_Shift_L || s.sym == XK_Shift_R) continue;
      if ((s.sym & 0xff000000) == 0x01000000) {
        out += quillmar::testing::utf8(static_cast<char32_t>(s.sym & 0xffffff));
      } else {
        out += quillmar::testing::utf8(static_cast<char32_t>(s.sym));
      }
    }
    return out;
  }

 private:
  // Asks the server rather than Xlib's keymap cache: the cache may predate
  // the spare keycode the host binds for a character, and an XKB client gets
  // no MappingNotify to refresh it. The binding stays until the host's next
  // input call, so it is still there when the key event is read.
  KeySym keysymOf(const XKeyEvent& key) {
    int per = 0;
    KeySym* row = XGetKeyboardMapping(d_, static_cast<KeyCode>(key.keycode), 1, &per);
    if (!row) return NoSymbol;
    // With Shift the second column; a letter without one is its upper case.
    KeySym sym = (key.state & ShiftMask) && per > 1 ? row[1] : NoSymbol;
    if (sym == NoSymbol && per > 0) {
      sym = row[0];
      if (key.state & ShiftMask) {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(sym, &lower, &upper);
        sym = upper;
      }
    }
    XFree(row);
    return sym;
  }

  ::Display* d_ = nullptr;
  Window win_ = 0;
  std::vector<Seen> seen_;
};

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Empty when the bytes are not a JPEG TurboJPEG can read.
Image decode(const std::string& jpeg) {
  Image img;
  tjhandle tj = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int sub = 0, space = 0;
  if (tjDecompressHeader3(tj, data, jpeg.size(), &img.width, &img.height, &sub, &space) == 0) {
    img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    if (tjDecompress2(tj, data, jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) != 0) {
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

class SessionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Xvfb first: it sets DISPLAY before any other thread runs.
    xvfb = new testing::Xvfb(screenWidth, screenHeight);
    relay = new testing::RunningRelay(testing::relayBinary());
  }
  static void TearDownTestSuite() {
    delete relay;
    delete xvfb;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb->ok());
    ASSERT_TRUE(relay->ready());
    window = std::make_unique<TestWindow>(xvfb->display());
    ASSERT_TRUE(window->ok());
    makeService(xvfb->display());
  }
  void makeService(const std::string& display) {
    Config c;
    c.IP = "127.0.0.1";
    c.RelayURL = relay->url;
    c.GrantKey = relay->grantKey;
    c.Desktop = std::make_shared<platform::LinuxDesktop>(display);
    c.DisableOfflinePairing = true;
    c.rtcNetwork = rtc::newPeerConnection;
    c.timings.offerPoll = 20ms;
    timings(c.timings);
    auto s = Service::New(c);
    ASSERT_TRUE(s) << s.error().text();
    svc = *s;
    ASSERT_TRUE(svc->Start());
  }
  void TearDown() override {
    if (svc) {
      svc->Close();
      // Destroyed here, not on a task's detached thread.
      EXPECT_EQ(svc.use_count(), 1);
      svc.reset();
    }
    if (ctl) ctl->close();
  }
  virtual void timings(Config::Timings&) {}

  // Offer, allow, and the answer applied.
  void pair(TestControllerOptions options = {}) {
    ctl = std::make_unique<TestController>(std::move(options));
    auto link = svc->newEasyPair(base::background(), false);
    ASSERT_TRUE(link) << link.error().text();
    auto offered = ctl->sendOffer(*link);
    ASSERT_TRUE(offered) << offered.error().text();
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
    ASSERT_TRUE(svc->Decide(svc->Snapshot().RequestID, true));
    auto answer = ctl->takeAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->contains("sdp")) << answer->dump();
  }

  // Paired, approved and active.
  void start(TestControllerOptions options = {}) {
    pair(std::move(options));
    ASSERT_TRUE(ctl->waitType("approved"));
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().ActiveName.empty(); }));
  }

  void say(const json& message) {
    auto r = ctl->say(message);
    ASSERT_TRUE(r) << r.error().text();
  }

  bool sessionEnded() {
    return eventually([&] { return svc->Snapshot().ActiveName.empty(); });
  }

  // The pointer position that lands on the window's pixel (x, y).
  static json pointerAt(int x, int y) {
    return {{"type", "pointer"},
            {"x", (x + 0.5) / (screenWidth - 1)},
            {"y", (y + 0.5) / (screenHeight - 1)}};
  }

  static inline testing::Xvfb* xvfb = nullptr;
  static inline testing::RunningRelay* relay = nullptr;
  std::unique_ptr<TestWindow> window;
  std::shared_ptr<Service> svc;
  std::unique_ptr<TestController> ctl;
};

TEST_F(SessionE2E, ApprovedComesFirstWithThisScreen) {
  start();
  auto approved = ctl->messages().front();
  EXPECT_EQ(approved["type"], "approved");
  EXPECT_EQ(approved["transport"], "webrtc");
  EXPECT_EQ(approved["screen_sharing"], true);
  EXPECT_EQ(approved["quality"], "smooth");
  auto& device = approved["device"];
  EXPECT_EQ(device["platform"], "Linux");
  EXPECT_EQ(device["resolution"], "2400 \u00d7 1200");
  ASSERT_EQ(device["displays"].size(), 1u) << device.dump();
  EXPECT_EQ(device["displays"][0]["width"], screenWidth);
  EXPECT_EQ(device["displays"][0]["height"], screenHeight);
  EXPECT_EQ(device["displays"][0]["primary"], true);
  EXPECT_EQ(device["displays"][0].value("id", "").size(), 43u) << "a session's own id for the display";
  EXPECT_EQ(svc->Snapshot().ActiveName, "Ann's phone");
  EXPECT_EQ(ctl->state(), rtc::ConnectionState::connected);
}

// The stream goes on whether or not the controller acknowledges: without
// acknowledgements each frame is given up at its deadline and the picture
// sent again; an acknowledged picture of a still screen is sent once, so the
// pointer moves to make the next ones.
TEST_F(SessionE2E, FramesAreWholeJPEGsOfTheScaledScreen) {
  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "acknowledged" : "never acknowledged");
    TearDown();
    SetUp();
    start({.ackFrames = ack});
    for (std::size_t n = 1; n <= 3; ++n) {
      if (ack && n > 1) window->movePointer(static_cast<int>(n));
      ASSERT_TRUE(ctl->waitFrames(n)) << n;
    }
    const auto frames = ctl->frames();
    EXPECT_EQ(frames.front().id, 1u);
    for (const auto& f : frames) {
      EXPECT_EQ(f.generation, 0u);
      auto img = decode(f.jpeg);
      ASSERT_EQ(img.width, scaledWidth) << "frame " << f.id;
      ASSERT_EQ(img.height, scaledHeight) << "frame " << f.id;
    }
    // The picture is the screen: the window where the scaling puts it on the
    // black background.
    auto img = decode(frames.back().jpeg);
    const double scale = static_cast<double>(scaledWidth) / screenWidth;
    const int cx = static_cast<int>((windowX + windowSize / 2) * scale);
    const int cy = static_cast<int>((windowY + windowSize / 2) * scale);
    EXPECT_TRUE(near(img.at(cx, cy), {255, 0, 0}));
    EXPECT_TRUE(near(img.at(50, 50), {0, 0, 0}));

    // The statistics count every frame that arrived. The count follows the
    // last chunk's send, so a pong may briefly lag behind the frames channel.
    const std::uint32_t arrived = ctl->frames().back().id;
    std::uint64_t counted = 0;
    for (int i = 0; i < 100 && counted < arrived; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      const auto before = ctl->messages().size();
      say({{"type", "ping"}});
      auto pong = ctl->waitType("pong", before);
      ASSERT_TRUE(pong);
      EXPECT_EQ((*pong)["stream"]["mode"], "smooth");
      counted = (*pong)["stream"]["jpeg_frames"].get<std::uint64_t>();
    }
    EXPECT_GE(counted, arrived);
    EXPECT_TRUE(ctl->protocolErrors().empty()) << ctl->protocolErrors().front();
  }
}

// Nothing on the screen moves: after the first picture the host neither
// captures nor sends, until something changes.
TEST_F(SessionE2E, AStillScreenIsSentOnceUntilItChanges) {
  start({.ackFrames = true});
  ASSERT_TRUE(ctl->waitFrames(1));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ctl->frames().size(), 1u);
  const auto before = ctl->messages().size();
  say({{"type", "ping"}});
  auto pong = ctl->waitType("pong", before);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["stream"]["jpeg_frames"], 1);
  EXPECT_EQ((*pong)["stream"]["jpeg_captures"], 1);

  window->movePointer(1);
  ASSERT_TRUE(ctl->waitFrames(2));
}

TEST_F(SessionE2E, QualityChangeShowsInTheStatistics) {
  start();
  say({{"type", "quality"}, {"preset", "fast"}});
  const auto before = ctl->messages().size();
  say({{"type", "ping"}});
  auto pong = ctl->waitType("pong", before);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["stream"]["mode"], "fast");
}

TEST_F(SessionE2E, InputLandsInTheWindow) {
  struct Case {
    std::string what;
    std::vector<json> messages;
    std::vector<Seen> want;
  };
  // The pointer rests on this pixel of the window before each case.
  const int x = windowX + 99, y = windowY + 42;
  const int x2 = windowX + 150, y2 = windowY + 170;
  const std::vector<Case> cases = {
      {"left click",
       {{{"type", "click"}, {"button", "left"}}},
       {{ButtonPress, 0, 1, x, y}, {ButtonRelease, 0, 1, x, y}}},
      {"right click",
       {{{"type", "click"}, {"button", "right"}}},
       {{ButtonPress, 0, 3, x, y}, {ButtonRelease, 0, 3, x, y}}},
      {"pointer with a click",
       {[&] {
         auto m = pointerAt(x2, y2);
         m["click"] = true;
         return m;
       }()},
       {{ButtonPress, 0, 1, x2, y2}, {ButtonRelease, 0, 1, x2, y2}}},
      {"two notches up",
       {{{"type", "scroll"}, {"dy", 2}}},
       {{ButtonPress, 0, 4, x, y},
        {ButtonRelease, 0, 4, x, y},
        {ButtonPress, 0, 4, x, y},
        {ButtonRelease, 0, 4, x, y}}},
      {"named key", {{{"type", "key"}, {"key", "enter"}}}, {{KeyPress, XK_Return}, {KeyRelease, XK_Return}}},
      {"shortcut",
       {{{"type", "shortcut"}, {"keys", {"mod", "a"}}}},
       {{KeyPress, XK_Control_L}, {KeyPress, XK_a}, {KeyRelease, XK_a}, {KeyRelease, XK_Control_L}}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window->clear();
    say(pointerAt(x, y));
    for (const auto& m : c.messages) say(m);
    ASSERT_TRUE(window->waitCount(c.want.size()));
    EXPECT_EQ(window->seen(), c.want);
  }
}

TEST_F(SessionE2E, TextArrivesInTheFocusedWindow) {
  start();
  // Includes a character the keymap lacks, typed through a spare keycode.
  const std::string text = "Hello, Quillmar \u00e9";
  say({{"type", "text"}, {"text", text}});
  ASSERT_TRUE(window->waitUntil([&](const std::vector<Seen>&) { return window->typed().size() >= text.size(); }))
      << "typed so far: " << window->typed() << " (" << window->seen().size() << " events)";
  EXPECT_EQ(window->typed(), text);
}

TEST_F(SessionE2E, ClipboardTextMakesTheRoundTrip) {
  start();
  const std::string text = "Quillmar \u2713 clipboard\nsecond line";
  say({{"type", "clipboard_set"}, {"text", text}});
  ASSERT_TRUE(ctl->waitType("clipboard_saved"));
  const auto before = ctl->messages().size();
  say({{"type", "clipboard_get"}});
  auto got = ctl->waitType("clipboard_text", before);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], text);
}

// However the session ends, a button the controller left down comes up.
TEST_F(SessionE2E, EveryEndReleasesAHeldButton) {
  struct Case {
    std::string what;
    std::function<void()> end;
    bool hostHangsUp;
  };
  const std::vector<Case> cases = {
      {"disconnect message", [this] { say({{"type", "disconnect"}}); }, true},
      {"End access", [this] { svc->End(); }, true},
      {"frames channel closed", [this] { ctl->channel(testing::framesLabel)->close(); }, true},
      {"controller hung up", [this] { ctl->close(); }, false},
  };
  const int x = windowX + 10, y = windowY + 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    start();
    say(pointerAt(x, y));
    say({{"type", "button"}, {"button", "left"}, {"down", true}});
    ASSERT_TRUE(window->waitCount(1));
    EXPECT_EQ(window->seen().front(), (Seen{ButtonPress, 0, 1, x, y}));
    c.end();
    ASSERT_TRUE(window->waitCount(2)) << "the held button was never released";
    EXPECT_EQ(window->seen()[1], (Seen{ButtonRelease, 0, 1, x, y}));
    EXPECT_TRUE(sessionEnded());
    if (c.hostHangsUp) {
      EXPECT_TRUE(ctl->waitClosed());
    }
  }
}

// A session on a private X server that then goes away.
class SessionE2ELostScreen : public SessionE2E {
 protected:
  void loseTheScreen() {
    TearDown();
    ASSERT_TRUE(own.ok());
    makeService(own.display());
    start();
    ASSERT_TRUE(ctl->waitFrames(1));
    own.stop();
  }
  testing::Xvfb own{640, 480};
};

TEST_F(SessionE2ELostScreen, EndsTheSessionWithItsReason) {
#if defined(__SANITIZE_THREAD__)
  // libX11 unlocks its display lock twice when an I/O error handler returns
  // instead of exiting; TSan reports that flaw of the library, not ours.
  GTEST_SKIP() << "libX11's I/O error recovery is not TSan-clean";
#endif
  loseTheScreen();
  auto error = ctl->waitType("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "Screen capture unavailable. Unlock your desktop or restart Quillmar.");
  EXPECT_TRUE(sessionEnded());
  EXPECT_TRUE(ctl->waitClosed());
}

// Xlib's XCloseDisplay could wait forever once its server died while another
// thread was capturing; a host that lost its screen must still shut down.
TEST_F(SessionE2ELostScreen, ItsServiceCanStillBeDestroyed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libX11's I/O error recovery is not TSan-clean";
#endif
  loseTheScreen();
  ASSERT_TRUE(sessionEnded());
  svc->Close();
  ASSERT_EQ(svc.use_count(), 1);
  auto destroyed = std::make_shared<std::promise<void>>();
  auto future = destroyed->get_future();
  // Detached: when destruction hangs, the thread stays behind with it.
  std::thread([s = std::move(svc), destroyed]() mutable {
    s.reset();
    destroyed->set_value();
  }).detach();
  EXPECT_EQ(future.wait_for(testing::hangGuard), std::future_status::ready);
}

// A task that still held the service after telling Close it was done would
// have it, with its desktop, destroyed later on that detached thread, racing
// the process's exit.
TEST_F(SessionE2E, CloseLeavesTheOwnerTheLastReference) {
  int outlived = 0;
  for (int i = 0; i < 50; ++i) {
    if (!svc) makeService(xvfb->display());
    ASSERT_TRUE(svc->newEasyPair(base::background(), false));
    svc->Close();
    std::weak_ptr<Service> weak = svc;
    svc.reset();
    if (!weak.expired()) ++outlived;
    ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "a task never let the service go";
  }
  EXPECT_EQ(outlived, 0) << "of 50 services";
}

class SessionE2EShortWaits : public SessionE2E {
 protected:
  void timings(Config::Timings& t) override { t.channels = 2s; }
};

TEST_F(SessionE2EShortWaits, OnlyTheControlChannelGivesTheAdapterText) {
  pair({.channels = {testing::controlLabel}});
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().LastError == adapterTimeout; }));
  EXPECT_TRUE(svc->Snapshot().ActiveName.empty());
  EXPECT_TRUE(ctl->messages().empty()) << "no approval without the frames channel";
  EXPECT_TRUE(ctl->waitClosed());
}

// The controller's reassembly, so that the checks above cannot pass on a
// stream it would have taken apart wrongly.
std::string chunk(const char* magic, std::uint32_t id, std::uint32_t total, std::uint32_t offset,
                  std::size_t payload, std::optional<std::uint32_t> generation = std::nullopt) {
  std::string c(magic, 4);
  for (auto v : {id, total, offset}) {
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((v >> s) & 0xff);
  }
  if (generation) {
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((*generation >> s) & 0xff);
  }
  c.append(payload, 'j');
  return c;
}

TEST(FrameAssembler, WholeFramesInOrder) {
  testing::FrameAssembler a;
  constexpr std::uint32_t total = 16368 + 100;
  auto first = a.add(chunk("MBF1", 1, total, 0, 16368));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto last = a.add(chunk("MBF1", 1, total, 16368, 100));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->id, 1u);
  EXPECT_EQ((*last)->jpeg.size(), total);
  auto second = a.add(chunk("MBF2", 2, 10, 0, 10, 3));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->generation, 3u);
}

TEST(FrameAssembler, InconsistentChunksAreRejected) {
  struct Case {
    std::string what;
    std::vector<std::string> chunks;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"unknown magic", {chunk("MBF3", 1, 10, 0, 10)}},
      {"shorter than a header", {std::string("MBF1\0\0\0\1", 8)}},
      {"over 16384 bytes", {chunk("MBF1", 1, 20000, 0, 16369)}},
      {"first frame not 1", {chunk("MBF1", 2, 10, 0, 10)}},
      {"a number skipped", {chunk("MBF1", 1, 10, 0, 10), chunk("MBF1", 3, 10, 0, 10)}},
      {"starts past 0", {chunk("MBF1", 1, 20, 10, 10)}},
      {"payload past the length", {chunk("MBF1", 1, 10, 0, 11)}},
      {"short chunk before the end", {chunk("MBF1", 1, 20, 0, 10)}},
      {"offset gap", {chunk("MBF1", 1, 40000, 0, 16368), chunk("MBF1", 1, 40000, 16369, 16368)}},
      {"length changed", {chunk("MBF1", 1, 40000, 0, 16368), chunk("MBF1", 1, 40001, 16368, 16368)}},
      {"another frame between chunks", {chunk("MBF1", 1, 40000, 0, 16368), chunk("MBF1", 2, 10, 0, 10)}},
      {"MBF2 without a generation", {chunk("MBF2", 1, 10, 0, 10, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FrameAssembler a;
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) ASSERT_TRUE(a.add(c.chunks[i]));
    EXPECT_FALSE(a.add(c.chunks.back()));
  }
}

TEST(FrameAssembler, ABadChunkDropsOnlyItsFrame) {
  testing::FrameAssembler a;
  ASSERT_TRUE(a.add(chunk("MBF1", 1, 40000, 0, 16368)));
  ASSERT_FALSE(a.add(chunk("MBF1", 1, 40000, 100, 16368)));
  // The next frame starts afresh; frame 1 never completed.
  auto next = a.add(chunk("MBF1", 2, 10, 0, 10));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, 2u);
}

}  // namespace
}  // namespace quillmar::host
