// Monitor selection against a desktop whose monitors the test plugs in,
// moves and unplugs: session ids, the generation handshake, pointer input
// per generation, pausing, and the video acknowledgements.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/displays.h"
#include "host/frames.h"
#include "host/input.h"
#include "host/service.h"
#include "support/active_session.h"
#include "support/service_internals.h"
#include "support/frames_channel.h"
#include "support/fake_monitors.h"

namespace quillmar::host {
namespace {

using nlohmann::json;
using testing::FakeMonitor;

// Two native monitor handles. Tests compare these handles and bounds by value against what
// selections, pointers and captures report, so a change here moves every expectation that names
// rightBounds or leftBounds.
constexpr uintptr_t left = 11, right = 22;
const Rect leftBounds{0, 0, 1920, 1080};
const Rect rightBounds{1920, 0, 3200, 1024};

// Monitors whose captures can fail, and can run a step of the test while a
// capture is under way.
class Monitors : public testing::MonitorDesktop {
 public:
  // duringCapture runs before the capture itself. A test can use it to unplug a monitor or change
  // the selection while a capture is under way. With failCapture set, Frame then returns the
  // "screen locked" error instead of a picture.
  base::Result<Bytes> Frame(const base::ContextPtr& ctx, const Preset& preset) override {
    if (duringCapture) duringCapture();
    if (failCapture) return base::fail("screen locked");
    return FakeDesktop::Frame(ctx, preset);
  }
  std::function<void()> duringCapture;
  bool failCapture = false;
};

// A service with one approved, screen-sharing session and its display stream.
class Displays : public ::testing::Test {
 public:  // the case tables' steps reach in
  // Every test starts on a JPEG stream. The video tests call open(true) to start again with the
  // video switch on.
  void SetUp() override { open(false); }
  // Guarded by svc because the case-table test tears down and resets svc itself after each round.
  // That keeps the fixture's own TearDown from closing the service a second time.
  void TearDown() override {
    if (svc) {
      internals(*svc).cleanup(s);
      svc->Close();
    }
  }

  // Closes any earlier service first, so a test can call open repeatedly and always get both
  // monitors plugged in, left first. Each sent message is appended under mu, the same lock take()
  // uses.
  void open(bool videoSwitch) {
    if (svc) TearDown();
    desktop->setMonitors({{left, leftBounds, true}, {right, rightBounds, false}});
    testing::openSharingSession(desktop, svc, s, [this](const json& v) {
      std::lock_guard lock(mu);
      sent.push_back(v);
    });
    display = std::make_unique<localDisplayStream>(*desktop, videoSwitch);
  }

  // The ids of the current monitor list, in the desktop's order ("" for a
  // monitor that cannot be selected).
  std::vector<std::string> list() {
    // Takes every message sent so far and checks only the last, which must be the inventory. A
    // listed display whose JSON has no "id" comes out as "", so indexes still line up with the
    // desktop's order.
    EXPECT_TRUE(refreshDisplays(*svc, *s));
    std::vector<std::string> ids;
    const json last = take().back();
    EXPECT_EQ(last.at("type"), "display_inventory");
    for (const auto& d : last.at("displays")) ids.push_back(d.value("id", ""));
    return ids;
  }
  // Returns the generation from the display_selected reply. A missing field reads as 0, so a
  // refused selection shows up as failed expectations rather than a crash.
  std::uint32_t select(const std::string& id) {
    EXPECT_TRUE(selectLocalDisplay(*svc, *s, *display, id));
    const json last = take().back();
    EXPECT_EQ(last.at("type"), "display_selected") << last.dump();
    return last.value("display_generation", 0u);
  }
  // Selects the right-hand monitor and shows its first frame.
  std::uint32_t selectAndShowRight() {
    // Index 1 is the right-hand monitor because open() lists it second. Sending a frame of the
    // current selection and acknowledging its generation is what the pointer table calls the shown
    // state.
    const auto g = select(list()[1]);
    sendFrame(current());
    acknowledge(*display, *s, g);
    return g;
  }
  // Sends a fixed 100-byte payload. The inner bool tells whether a frame actually went out; a
  // selection that has since been replaced yields true with false inside.
  base::Result<bool> sendFrame(const localDisplaySelection& sel) {
    const Bytes jpeg(100, 0xab);
    return sendRTCJPEG(*svc, *s, channel, display.get(), 1, jpeg, sel);
  }
  // Input is sent under svc->input. current() and acknowledged() read the display stream under
  // s->write.
  base::Result<void> input(const Control& c) {
    std::lock_guard lock(svc->input);
    return controlLocalInput(*svc, s, display.get(), c);
  }
  localDisplaySelection current() {
    std::lock_guard lock(s->write);
    return display->selection;
  }
  bool acknowledged() {
    std::lock_guard lock(s->write);
    return display->frameAcknowledged;
  }
  // Swaps the list out, so each call sees only the messages sent since the previous call.
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }

  std::shared_ptr<Monitors> desktop = std::make_shared<Monitors>();
  std::shared_ptr<Service> svc;
  std::shared_ptr<session> s;
  std::unique_ptr<localDisplayStream> display;
  testing::CountingChannel channel;
  std::mutex mu;
  std::vector<json> sent;
};

// The two unavailable forms differ only in the generation. A stale id gets the plain form, while a
// paused selection names the generation it paused.
json unavailable(const std::string& id) { return {{"type", "display_unavailable"}, {"display_id", id}}; }
json paused(const std::string& id, std::uint32_t g) {
  return {{"type", "display_unavailable"}, {"display_id", id}, {"display_generation", g}};
}

// Ids are 43 characters long and stay the same across refreshes while their monitor stays listed.
// Re-plugging the same handle gives it a new id, while left keeps its old one.
TEST_F(Displays, IdsLastWhileAMonitorStaysListed) {
  const auto first = list();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].size(), 43u);
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(list(), first);

  desktop->unplug(right);
  EXPECT_EQ(list(), std::vector<std::string>{first[0]});
  // The unplugged monitor's id names nothing now, and nothing changes.
  ASSERT_TRUE(selectLocalDisplay(*svc, *s, *display, first[1]));
  EXPECT_EQ(take(), std::vector<json>{unavailable(first[1])});
  EXPECT_EQ(current(), localDisplaySelection{});

  // Plugged in again it is a new monitor to the controller.
  desktop->setMonitors({{left, leftBounds, true}, {right, rightBounds, false}});
  const auto again = list();
  EXPECT_EQ(again[0], first[0]);
  EXPECT_NE(again[1], first[1]);
}

// Of the two displays with handle left, only the first (1920 wide) survives. The handle-0 display
// stays listed but gets an empty ID and no "id" key in its JSON, and only one id is recorded for
// the session.
TEST_F(Displays, ListKeepsTheFirstOfAHandleAndCannotSelectHandleZero) {
  std::vector<Display> raw = {
      {.Width = 1920, .Height = 1080, .Primary = true, .NativeHandle = left},
      {.Width = 800, .Height = 600, .NativeHandle = left},
      {.Width = 1024, .Height = 768, .NativeHandle = 0},
  };
  std::lock_guard lock(s->write);
  const auto out = replaceDisplays(*s, raw);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Width, 1920);
  EXPECT_EQ(out[0].ID.size(), 43u);
  EXPECT_EQ(out[1].ID, "");
  EXPECT_EQ(out[0].NativeHandle, 0u) << "handles never leave the host";
  EXPECT_EQ(json(out[1]).contains("id"), false);
  EXPECT_EQ(s->displayIDs.size(), 1u);
}

// The refresh succeeds but sends nothing when the session does not share its screen.
TEST_F(Displays, InventoryOnlyForASessionThatSharesTheScreen) {
  s->sharesScreen = false;
  EXPECT_TRUE(refreshDisplays(*svc, *s));
  EXPECT_TRUE(take().empty());
}

// The H.264 selection is taken before selecting, so its changed signal can be checked for closing.
// Generations run 1, 2, 3 across three selections, even when the same monitor is picked twice, and
// each selection releases input once.
TEST_F(Displays, EverySelectionRaisesTheGenerationAndReleasesInput) {
  const auto ids = list();
  auto changed = h264Selection(display.get(), *s).changed;
  ASSERT_TRUE(changed);

  EXPECT_EQ(select(ids[1]), 1u);
  EXPECT_EQ(current(), (localDisplaySelection{ids[1], right, rightBounds, 1}));
  EXPECT_TRUE(changed->closed()) << "the video restarts for the new monitor";
  EXPECT_EQ(desktop->releases(), 1);

  EXPECT_EQ(select(ids[1]), 2u) << "the same monitor again is a new generation";
  EXPECT_EQ(select(ids[0]), 3u);
  EXPECT_EQ(current().bounds, leftBounds);
  EXPECT_EQ(desktop->releases(), 3);
}

// An empty rectangle makes the monitor unselectable. The reply is display_unavailable, and no
// input is released.
TEST_F(Displays, MonitorWithoutARectangleCannotBeSelected) {
  const auto ids = list();
  desktop->move(right, Rect{});
  ASSERT_TRUE(selectLocalDisplay(*svc, *s, *display, ids[1]));
  EXPECT_EQ(take(), std::vector<json>{unavailable(ids[1])});
  EXPECT_EQ(desktop->releases(), 0);
}

TEST_F(Displays, LastGenerationEndsSwitching) {
  const auto ids = list();
  {
    std::lock_guard lock(s->write);
    display->selection.generation = std::numeric_limits<std::uint32_t>::max();
  }
  auto r = selectLocalDisplay(*svc, *s, *display, ids[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "display generation exhausted");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(current().generation, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(desktop->releases(), 0);
}

// An acknowledgement counts only after a frame of that generation has gone out, here as one MBF2
// record. Neighbouring generations are ignored, and a new selection clears the flag again.
TEST_F(Displays, FrameAcknowledgementCountsOnlyForASentFrameOfThisGeneration) {
  const auto g = select(list()[1]);
  acknowledge(*display, *s, g);
  EXPECT_FALSE(acknowledged()) << "no frame of this generation was sent yet";

  ASSERT_TRUE(sendFrame(current()));
  EXPECT_EQ(channel.magics(), std::vector<std::string>{"MBF2"});
  acknowledge(*display, *s, g + 1);
  acknowledge(*display, *s, g - 1);
  EXPECT_FALSE(acknowledged());
  acknowledge(*display, *s, g);
  EXPECT_TRUE(acknowledged());

  select(list()[1]);
  EXPECT_FALSE(acknowledged()) << "a new generation must be shown anew";
}

// The first selection is replaced before its frame is sent, so the send reports no frame sent and
// the channel stays empty.
TEST_F(Displays, FrameOfALeftSelectionIsNotSent) {
  const auto ids = list();
  select(ids[1]);
  const auto first = current();
  select(ids[0]);
  auto sent = sendFrame(first);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(channel.magics().empty());
}

// What happens to each kind of input in each state of the selection.
TEST_F(Displays, PointerInputFollowsTheShownGeneration) {
  // wholeScreen is generation 0 with no selection, waiting is selected but not yet shown, shown
  // has a frame sent and acknowledged, and paused is shown and then paused. desktop means the
  // desktop's control count grew, inBounds means exactly one pointer was placed, and dropped means
  // neither happened.
  enum class State { wholeScreen, waiting, shown, paused };
  enum class Outcome { desktop, inBounds, dropped };
  struct Case {
    const char* name;
    State state;
    Control message;
    Outcome outcome;
  } cases[] = {
      {"whole screen, pointer of generation 0", State::wholeScreen, {.Type = "pointer", .X = 0.5}, Outcome::desktop},
      {"whole screen, move of generation 1", State::wholeScreen, {.DisplayGeneration = 1, .Type = "move"},
       Outcome::dropped},
      {"whole screen, key of any generation", State::wholeScreen, {.DisplayGeneration = 7, .Type = "key", .Key = "a"},
       Outcome::desktop},
      {"waiting, pointer of the new generation", State::waiting, {.DisplayGeneration = 1, .Type = "pointer"},
       Outcome::dropped},
      {"waiting, button release", State::waiting, {.Type = "button", .Button = "left", .Down = false},
       Outcome::desktop},
      {"waiting, text", State::waiting, {.Type = "text", .Text = "hi"}, Outcome::desktop},
      {"shown, pointer", State::shown, {.DisplayGeneration = 1, .Type = "pointer", .X = 0.25, .Y = 0.75, .Click = true},
       Outcome::inBounds},
      {"shown, pointer of the old generation", State::shown, {.Type = "pointer"}, Outcome::dropped},
      {"shown, move", State::shown, {.DisplayGeneration = 1, .Type = "move", .DX = 3}, Outcome::desktop},
      {"shown, scroll of a later generation", State::shown, {.DisplayGeneration = 2, .Type = "scroll"},
       Outcome::dropped},
      {"shown, leased press", State::shown,
       {.DisplayGeneration = 1, .Type = "button", .Button = "left", .Down = true, .Lease = true}, Outcome::desktop},
      {"paused, pointer", State::paused, {.DisplayGeneration = 1, .Type = "pointer"}, Outcome::dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is replaced before SetUp because open() configures whatever desktop the fixture
    // holds. Each case therefore starts from fresh monitors and generation counts.
    desktop = std::make_shared<Monitors>();
    SetUp();
    if (c.state != State::wholeScreen) select(list()[1]);
    if (c.state == State::shown || c.state == State::paused) {
      ASSERT_TRUE(sendFrame(current()));
      acknowledge(*display, *s, 1);
    }
    if (c.state == State::paused) {
      ASSERT_TRUE(pauseLocalDisplay(*svc, *s, *display, current()));
    }
    take();
    const auto controls = desktop->controls().size();

    ASSERT_TRUE(input(c.message));
    // An input counts as performed only by growth in the desktop's control count. Pointer
    // placements are checked separately through pointers().
    const bool performed = desktop->controls().size() > controls;
    const auto pointers = desktop->pointers();
    EXPECT_EQ(performed, c.outcome == Outcome::desktop);
    ASSERT_EQ(pointers.size(), c.outcome == Outcome::inBounds ? 1u : 0u);
    if (c.outcome == Outcome::inBounds) {
      EXPECT_EQ(pointers[0].bounds, rightBounds);
      EXPECT_EQ(pointers[0].x, 0.25);
      EXPECT_EQ(pointers[0].y, 0.75);
      EXPECT_TRUE(pointers[0].click);
    }
    EXPECT_TRUE(take().empty()) << "dropped input is dropped silently";
    TearDown();
    svc.reset();
  }
}

// A press with Lease set is held first, then the monitor is resized. The next clicking pointer
// pauses the selection instead of placing a pointer: the held button is released, the leases are
// cleared, the bounds are emptied and the generation is kept.
TEST_F(Displays, TapOnAMonitorThatMovedPausesInsteadOfTapping) {
  const auto ids = list();
  const auto g = selectAndShowRight();
  ASSERT_TRUE(input({.DisplayGeneration = g, .Type = "button", .Button = "left", .Down = true, .Lease = true}));
  const auto releases = desktop->releases();

  desktop->move(right, Rect{1920, 0, 3840, 1080});
  ASSERT_TRUE(input({.DisplayGeneration = g, .Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}));
  EXPECT_TRUE(desktop->pointers().empty());
  EXPECT_EQ(desktop->releases(), releases + 1) << "the held button is let go";
  EXPECT_EQ(take(), std::vector<json>{paused(ids[1], g)});
  EXPECT_TRUE(current().bounds.empty());
  EXPECT_EQ(current().generation, g) << "pausing does not raise the generation";
  {
    std::lock_guard lock(svc->input);
    EXPECT_TRUE(s->leasedButtons.empty());
  }

  // Paused: no picture and no input until the controller selects again.
  auto shot = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->jpeg.empty());
  // While paused, pointers are dropped and no second pause message is sent. Selecting the same
  // monitor again gives the next generation.
  ASSERT_TRUE(input({.DisplayGeneration = g, .Type = "pointer"}));
  EXPECT_TRUE(desktop->pointers().empty());
  EXPECT_TRUE(take().empty()) << "a paused selection is paused once";
  EXPECT_EQ(select(ids[1]), g + 1);
}

// When the desktop refuses a pointer, the call fails with "input refused" and still releases input
// once more.
TEST_F(Displays, RefusedPointerReleasesEverything) {
  const auto g = selectAndShowRight();
  desktop->refusePointer = true;
  const auto releases = desktop->releases();
  auto r = input({.DisplayGeneration = g, .Type = "pointer"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "input refused");
  EXPECT_EQ(desktop->releases(), releases + 1);
}

// Generation 0 captures with no bounds recorded, while a selected monitor is captured by its own
// rectangle. Unplugging mid-capture gives an empty picture and one paused message naming the
// generation.
TEST_F(Displays, CaptureShowsTheSelectedMonitorAndPausesAVanishedOne) {
  const auto ids = list();
  auto whole = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->jpeg.empty());
  EXPECT_EQ(whole->selection.generation, 0u);
  EXPECT_TRUE(desktop->capturedBounds().empty()) << "generation 0 is the whole primary screen";

  const auto g = select(ids[1]);
  auto one = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->jpeg.empty());
  EXPECT_EQ(one->selection, current());
  EXPECT_EQ(desktop->capturedBounds(), std::vector<Rect>{rightBounds});

  // Unplugged during the capture: the picture shows something else now.
  desktop->duringCapture = [&] { desktop->unplug(right); };
  auto gone = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->jpeg.empty());
  EXPECT_EQ(take(), std::vector<json>{paused(ids[1], g)});
}

// The capture fails while the selection is switched to the left monitor. The failure belongs to
// the left selection, so it comes back as success with an empty picture and no message. Without
// the switch, the same failure is an error and one message is sent.
TEST_F(Displays, CaptureFailureOfALeftSelectionIsNotReported) {
  const auto ids = list();
  select(ids[1]);
  desktop->failCapture = true;
  desktop->duringCapture = [&] { select(ids[0]); };
  auto r = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_TRUE(r) << "the failure belonged to a selection that was left";
  EXPECT_TRUE(r->jpeg.empty());
  EXPECT_TRUE(take().empty());

  desktop->duringCapture = nullptr;
  auto failed = captureLocalFrame(*svc, *s, display.get(), {10, 1920, 92});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "screen locked");
  ASSERT_EQ(take().size(), 1u);
}

// One more picture is announced than announcedPictures, at timestamps 3000, 6000, and so on. The
// oldest, 3000, has been pushed out, so acknowledging it does nothing, as do a wrong generation
// and timestamp 6001. Acknowledging the newest succeeds and empties the stored timestamps.
TEST_F(Displays, VideoAcknowledgementNamesOneOfTheLast64Pictures) {
  open(true);
  const auto g = select(list()[1]);
  {
    std::lock_guard lock(s->write);
    for (std::uint32_t ts = 1; ts <= announcedPictures + 1; ++ts) {
      ASSERT_TRUE(announceVideoFrame(*svc, *display, *s, g, ts * 3000));
    }
  }
  const auto announced = take();
  ASSERT_EQ(announced.size(), announcedPictures + 1);
  EXPECT_EQ(announced[0], (json{{"type", "display_video_frame"}, {"display_generation", g}, {"rtp_timestamp", 3000}}));

  acknowledgeVideo(*display, *s, g, 3000);
  EXPECT_FALSE(acknowledged()) << "the first was pushed out by the 65th";
  acknowledgeVideo(*display, *s, g + 1, 6000);
  acknowledgeVideo(*display, *s, g, 6001);
  EXPECT_FALSE(acknowledged());
  acknowledgeVideo(*display, *s, g, (announcedPictures + 1) * 3000);
  EXPECT_TRUE(acknowledged());
  std::lock_guard lock(s->write);
  EXPECT_TRUE(display->videoTimestamps.empty());
}

// A video acknowledgement is ignored in two cases: on a JPEG stream, and on a video stream whose
// monitor has moved since the announcement.
TEST_F(Displays, VideoAcknowledgementIgnoredForJPEGOrAMovedMonitor) {
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video, monitor moved" : "JPEG stream");
    open(video);
    const auto g = select(list()[1]);
    {
      std::lock_guard lock(s->write);
      ASSERT_TRUE(announceVideoFrame(*svc, *display, *s, g, 90000));
    }
    if (video) desktop->move(right, leftBounds);
    acknowledgeVideo(*display, *s, g, 90000);
    EXPECT_FALSE(acknowledged());
  }
}

// Each case selects the right monitor, takes the H.264 selection, and then disturbs it. Only the
// unchanged case leaves that selection available. In the dropped case the list is refreshed after
// unplugging.
TEST_F(Displays, VideoFollowsTheSelection) {
  struct Case {
    const char* name;
    std::function<void(Displays&)> after;
    bool available;
  } cases[] = {
      {"unchanged", [](Displays&) {}, true},
      {"another selection", [](Displays& t) { t.select(t.list()[0]); }, false},
      {"monitor moved", [](Displays& t) { t.desktop->move(right, leftBounds); }, false},
      {"monitor dropped from the list", [](Displays& t) {
         t.desktop->unplug(right);
         t.list();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(true);
    select(list()[1]);
    const auto video = h264Selection(display.get(), *s);
    EXPECT_EQ(video.selection, current());
    c.after(*this);
    std::lock_guard lock(s->write);
    EXPECT_EQ(h264SelectionAvailable(display.get(), *s, video.selection), c.available);
  }
  // Without a display stream the video always shows the whole screen.
  EXPECT_EQ(h264Selection(nullptr, *s).changed, nullptr);
  std::lock_guard lock(s->write);
  EXPECT_TRUE(h264SelectionAvailable(nullptr, *s, {}));
}

}  // namespace
}  // namespace quillmar::host
