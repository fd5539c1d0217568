// The session runner from an allowed request to a live session and its end:
// the host's service against the real quillmar-relay, with the controller's
// WebRTC side played by in-memory peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64url.h"
#include "host/relay.h"
#include "host/rooms.h"
#include "host/saved.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"
#include "rtc/transport_test_util.h"
#include "support/eventually.h"
#include "support/fake_monitors.h"
#include "support/fake_rtc.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rtc::testing::Recorder;
using testing::eventually;
using testing::ScriptedController;

// The host keeps the first channel of each of these labels and closes later duplicates and unknown
// labels.
constexpr const char* controlLabel = "marshbeacon-control-v1";
constexpr const char* framesLabel = "marshbeacon-frames-v1";
// The LastError text the host sets when the channels do not open within the channels timing.
constexpr const char* adapterTimeout =
    "Phone could not reach this Wi-Fi adapter. Check the selected address, private-network firewall access, and "
    "guest Wi-Fi isolation.";

// The controller: its peer, its channels and what reaches it.
struct Controller {
  // The controller-side half of the linked pair; the other half serves the host through
  // rtcNetwork.
  std::shared_ptr<testing::FakePeer> peer;
  std::shared_ptr<rtc::DataChannel> control, frames;
  Recorder<json> messages;        // control channel, parsed
  Recorder<std::string> chunks;   // frames channel
  Recorder<std::string> events;   // "control-close", ...

  // Call only once both channels are set. Parsing is non-throwing, so malformed text is recorded
  // as a discarded value instead of aborting the callback.
  void watch() {
    control->onMessage([this](rtc::Message m) { messages.add(json::parse(m.data, nullptr, false)); });
    control->onClose([this] { events.add("control-close"); });
    frames->onMessage([this](rtc::Message m) { chunks.add(m.data); });
  }
  // A failed send aborts only the calling function.
  void say(const json& j) { ASSERT_TRUE(control->sendText(j.dump())); }
  // The earliest control message; tests call it after "approved" has arrived, and the host sends
  // that first.
  json first() { return messages.items().front(); }
  // The first message of this type, waiting for it.
  json waitType(const std::string& type) {
    json found;
    // The predicate is re-run on the full list as messages arrive. found is set only when a match
    // is seen and otherwise stays a null value.
    messages.waitUntil([&](const std::vector<json>& xs) {
      for (const auto& m : xs) {
        // A message without "type" compares as the empty string.
        if (m.value("type", "") == type) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class Session : public ::testing::Test {
 protected:
  // One relay process serves every test in the suite; it must be ready before any service points
  // at it.
  static void SetUpTestSuite() {
    relay = new testing::RunningRelay(testing::relayBinary());
    ASSERT_TRUE(relay->ready());
  }
  static void TearDownTestSuite() { delete relay; }

  // Peers come first because rtcNetwork reads hostPeer, and the desktop before config() because
  // the config takes it. Tests that loop over cases call TearDown then SetUp to get all of this
  // afresh.
  void SetUp() override {
    auto [hostSide, controllerSide] = testing::makeFakePeers();
    hostPeer = hostSide;
    ctl = std::make_unique<Controller>();
    ctl->peer = controllerSide;
    desktop = makeDesktop();
    auto s = Service::New(config());
    ASSERT_TRUE(s) << s.error().text();
    svc = *s;
    ASSERT_TRUE(svc->Start());
  }

  // Loopback address, short offer polls and ticks, and the fixture's relay. The timings hook runs
  // last, so subclasses override these defaults.
  Config config() {
    Config c;
    c.IP = "127.0.0.1";
    c.RelayURL = relay->url;
    c.GrantKey = relay->grantKey;
    c.Desktop = desktop;
    c.Directory = dataDir.path();
    c.DisableOfflinePairing = true;
    // Through the fixture, so that a second session can have fresh peers.
    c.rtcNetwork = [this](const rtc::Settings& st) { return hostPeer->factory()(st); };
    c.timings.offerPoll = 20ms;
    c.timings.tick = 50ms;
    c.timings.idle = 10s;
    c.timings.channels = 10s;
    timings(c.timings);
    return c;
  }
  // Close may run twice, when a looped test already called TearDown; the service allows repeated
  // Close.
  void TearDown() override {
    if (svc) svc->Close();
    ctl->peer->close();
  }
  // Subclass hook for the service's waits.
  virtual void timings(Config::Timings&) {}
  // Subclass hook for the desktop the service drives.
  virtual std::shared_ptr<testing::FakeDesktop> makeDesktop() { return std::make_shared<testing::FakeDesktop>(); }

  // Offer with these channels, allow, and take the answer back.
  void pair(json offerFields = json::object(), std::vector<std::string> labels = {controlLabel, framesLabel}) {
    // The link carries the room and secret that the scripted controller uses to reach the relay
    // room.
    auto link = svc->newEasyPair(base::background(), false);
    ASSERT_TRUE(link) << link.error().text();
    room = ScriptedController::fromLink(*link);
    ASSERT_TRUE(room);
    offerInRoom(std::move(offerFields), std::move(labels));
    // A non-empty RequestID means the offer reached the host and is waiting for a decision at the
    // PC.
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
    ASSERT_TRUE(decide(svc->Snapshot().RequestID));
    takeAnswer();
  }
  // Plain allow; SavedSession overrides this with allow-and-trust.
  virtual base::Result<void> decide(const std::string& id) { return svc->Decide(id, true); }

  // The controller's channels and offer, into `room`.
  void offerInRoom(json offerFields, std::vector<std::string> labels = {controlLabel, framesLabel}) {
    // Channels are made before the offer so they are part of it. Only the first channel of each
    // label is kept in ctl; duplicates live only in the peer's list.
    for (const auto& label : labels) {
      auto ch = ctl->peer->createDataChannel(label, {});
      ASSERT_TRUE(ch);
      if (label == controlLabel && !ctl->control) ctl->control = *ch;
      if (label == framesLabel && !ctl->frames) ctl->frames = *ch;
    }
    // watch is skipped when a channel is missing; the caller then wires the handlers later.
    if (ctl->control && ctl->frames) ctl->watch();
    ASSERT_TRUE(ctl->peer->createOffer());
    json offer = {{"sdp", {{"type", "offer"}, {"sdp", *ctl->peer->localDescription()}}},
                  {"name", "Ann's phone"},
                  {"quality", "smooth"}};
    // Fields given by the test replace the defaults of the same name.
    offer.update(offerFields);
    ASSERT_TRUE(room->sendOffer(offer));
  }

  // The answer must carry an SDP of type answer and worldwide false. Applying it completes the
  // connection between the fake peers.
  void takeAnswer() {
    auto answer = room->waitAnswer();
    ASSERT_TRUE(answer && answer->contains("sdp")) << (answer ? answer->dump() : answer.error().text());
    EXPECT_EQ((*answer)["sdp"]["type"], "answer");
    EXPECT_EQ((*answer)["worldwide"], false);
    ASSERT_TRUE(ctl->peer->setRemoteDescription(rtc::SdpType::answer, (*answer)["sdp"]["sdp"].get<std::string>()));
  }

  // Paired, approved and active.
  void start(json offerFields = json::object()) {
    pair(std::move(offerFields));
    // Waits for "approved" and also for the host to report the session as active.
    ASSERT_EQ(ctl->waitType("approved").value("type", ""), "approved");
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().ActiveName.empty(); }));
  }

  // True once the host reports no active controller name.
  bool sessionEnded() {
    return eventually([&] { return svc->Snapshot().ActiveName.empty(); });
  }

  // Inline static, so the pointer is defined here and shared by the whole suite.
  static inline testing::RunningRelay* relay = nullptr;
  testing::TempDir dataDir;
  std::shared_ptr<testing::FakePeer> hostPeer;
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<testing::FakeDesktop> desktop;
  std::shared_ptr<Service> svc;
  // Set by pair, saveThroughQR or sendJoin; later offers go to whichever room it holds.
  std::optional<ScriptedController> room;
};

TEST_F(Session, ApprovedComesFirstWithTheSessionsFields) {
  start();
  // Taking the first message also checks that "approved" precedes every other control message.
  auto approved = ctl->first();
  EXPECT_EQ(approved["type"], "approved");
  EXPECT_EQ(approved["transport"], "webrtc");
  EXPECT_EQ(approved["worldwide"], false);
  EXPECT_EQ(approved["host_version"], "1.9.0-beta.19");
  EXPECT_EQ(approved["hardware_video"], false);
  EXPECT_EQ(approved["video_status"], "browser_codec") << "the offer did not ask for H.264";
  EXPECT_EQ(approved["quality"], "smooth");
  EXPECT_EQ(approved["fps_limit"], 60);
  EXPECT_EQ(approved["screen_sharing"], true);
  EXPECT_FALSE(approved.contains("display_switch"));
  EXPECT_EQ(approved["device"]["name"], "test-pc");
  EXPECT_EQ(svc->Snapshot().ActiveName, "Ann's phone");
  // The transport settings come from the configuration.
  auto settings = hostPeer->settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->localAddress, *base::parseIP("127.0.0.1"));
  EXPECT_TRUE(settings->loopbackCandidates);
  EXPECT_EQ(settings->disconnectedTimeout, 5s);
  EXPECT_EQ(settings->failedTimeout, 10s);
  EXPECT_EQ(settings->keepAliveInterval, 2s);
  // acceptRemote admits a private-range peer and turns away a public one.
  EXPECT_TRUE(settings->acceptRemote(*base::parseIP("192.168.1.20")));
  EXPECT_FALSE(settings->acceptRemote(*base::parseIP("8.8.8.8")));
}

TEST_F(Session, VideoStatusFollowsTheOffer) {
  struct Case {
    json fields;
    json status;
    bool sharing;
    int fps;
  };
  // Without an encoder in this build, a wanted video track is a missing
  // component; a controller that cannot take it is told so.
  for (const auto& c : {Case{{{"h264", true}}, "component_missing", true, 60},
                        Case{{{"h264", false}}, "browser_codec", true, 60},
                        Case{{{"input_only", true}, {"h264", true}}, "", false, 0}}) {
    SCOPED_TRACE(c.fields.dump());
    TearDown();
    SetUp();
    start(c.fields);
    auto approved = ctl->first();
    EXPECT_EQ(approved["video_status"], c.status);
    EXPECT_EQ(approved["screen_sharing"], c.sharing);
    EXPECT_EQ(approved["fps_limit"], c.fps);
    if (!c.sharing) {
      EXPECT_FALSE(approved["device"].contains("resolution"));
    }
  }
}

TEST_F(Session, ControlMessagesAreAnswered) {
  start();
  ctl->say({{"type", "ping"}});
  auto pong = ctl->waitType("pong");
  EXPECT_TRUE(pong["stream"].is_object()) << pong.dump();

  // Raw text, not JSON, sent directly since say only sends JSON; the session survives it.
  ASSERT_TRUE(ctl->control->sendText("{not json"));
  EXPECT_EQ(ctl->waitType("error")["message"], "Unsupported control message.");

  ctl->say({{"type", "display_select"}, {"display_id", std::string(43, 'a')}});
  // Waits until exactly one such error has arrived for the one request.
  EXPECT_TRUE(ctl->messages.waitUntil([](const std::vector<json>& xs) {
    return std::count_if(xs.begin(), xs.end(), [](const json& m) {
             return m.value("message", "") == "Display switching is unavailable on this connection.";
           }) == 1;
  }));

  // Input reaches the desktop; the session carries on through all of it.
  ctl->say({{"type", "move"}, {"dx", 3}, {"dy", -2}});
  ctl->say({{"type", "key"}, {"key", "enter"}});
  // Both inputs reach the desktop, in the order sent.
  EXPECT_TRUE(eventually([&] { return desktop->controls().size() >= 2; }));
  EXPECT_THAT(desktop->controls(), ::testing::ElementsAre("move", "key"));
  EXPECT_FALSE(svc->Snapshot().ActiveName.empty());
}

TEST_F(Session, InputWhileDisconnectedIsDroppedExceptButtonReleases) {
  start();
  const int releasesBefore = desktop->releases();
  // Only the host's side is marked disconnected; the controller can still send.
  hostPeer->setState(rtc::ConnectionState::disconnected);
  EXPECT_TRUE(eventually([&] { return desktop->releases() > releasesBefore; })) << "held input is released";
  ctl->say({{"type", "key"}, {"key", "enter"}});
  ctl->say({{"type", "button"}, {"button", "left"}, {"down", false}});
  ctl->say({{"type", "ping"}});
  ctl->waitType("pong");  // both input messages were handled before it
  EXPECT_THAT(desktop->controls(), ::testing::ElementsAre("button"));
  // Once connected again, input passes, and the desktop has seen two controls in all.
  hostPeer->setState(rtc::ConnectionState::connected);
  ctl->say({{"type", "key"}, {"key", "enter"}});
  EXPECT_TRUE(eventually([&] { return desktop->controls().size() == 2; }));
}

// The controller's disconnect message ends the session, releases input and closes the host's peer.
TEST_F(Session, DisconnectEndsTheSessionAndReleasesInput) {
  start();
  const int releasesBefore = desktop->releases();
  ctl->say({{"type", "disconnect"}});
  ASSERT_TRUE(sessionEnded());
  // The session stops being active just before its input is released.
  EXPECT_TRUE(eventually([&] { return desktop->releases() > releasesBefore; }));
  EXPECT_TRUE(eventually([&] { return hostPeer->closed(); }));
  // A new room can be paired afterwards.
  EXPECT_TRUE(svc->newEasyPair(base::background(), false));
}

// End from the PC side has the same effect as the controller disconnecting.
TEST_F(Session, EndClosesTheConnection) {
  start();
  svc->End();
  ASSERT_TRUE(sessionEnded());
  EXPECT_TRUE(eventually([&] { return hostPeer->closed(); }));
}

TEST_F(Session, ProtocolViolationsEndTheSession) {
  struct Case {
    std::string what;
    std::function<void(Controller&)> act;
  };
  // Each violation gets a fresh, active session, and each must end it.
  const std::vector<Case> cases = {
      {"binary control message",
       [](Controller& c) {
         const std::uint8_t b[] = {1, 2, 3};
         ASSERT_TRUE(c.control->sendBinary(b));
       }},
      {"oversized control message", [](Controller& c) { ASSERT_TRUE(c.control->sendText(std::string(10001, ' '))); }},
      {"frames channel closed", [](Controller& c) { c.frames->close(); }},
      // Sends stop succeeding once the host has closed the connection.
      {"more than 200 messages in a second",
       [](Controller& c) {
         // 201 sends at about 2 ms apart take roughly 0.4 s, so all of them fall within one
         // second.
         for (int i = 0; i < 201; ++i) {
           if (!c.control->sendText(R"({"type":"quality","preset":"fast"})")) break;
           std::this_thread::sleep_for(2ms);  // paced, so the queue never fills
         }
       }},
      {"a full control queue",
       [](Controller& c) {
         // Unpaced, so messages pile up faster than the host handles them.
         for (int i = 0; i < 1000; ++i) {
           if (!c.control->sendText(R"({"type":"quality","preset":"fast"})")) break;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    start();
    c.act(*ctl);
    EXPECT_TRUE(sessionEnded());
  }
}

// 199 paced messages plus the ping make exactly 200, which stays within the limit.
TEST_F(Session, TwoHundredMessagesInASecondAreFine) {
  start();
  for (int i = 0; i < 199; ++i) {
    ctl->say({{"type", "quality"}, {"preset", "fast"}});
    std::this_thread::sleep_for(2ms);
  }
  ctl->say({{"type", "ping"}});
  ctl->waitType("pong");
  EXPECT_FALSE(svc->Snapshot().ActiveName.empty());
}

TEST_F(Session, ExtraAndUnknownChannelsAreClosed) {
  // Indices 0 and 1 are the kept pair, 2 is a duplicate control channel, 3 is an unknown label,
  // and 4 uses the files label.
  pair(json::object(), {controlLabel, framesLabel, controlLabel, "chat", "quillmar-files-v1"});
  ctl->waitType("approved");
  auto channels = ctl->peer->channels();
  ASSERT_EQ(channels.size(), 5u);
  // The first of each kept; the others closed by the host.
  EXPECT_TRUE(eventually([&] { return channels[2]->readyState() == rtc::ReadyState::closed; }));
  EXPECT_TRUE(eventually([&] { return channels[3]->readyState() == rtc::ReadyState::closed; }));
  EXPECT_EQ(channels[0]->readyState(), rtc::ReadyState::open);
  EXPECT_EQ(channels[1]->readyState(), rtc::ReadyState::open);
  EXPECT_FALSE(svc->Snapshot().ActiveName.empty());
}

// Waits for any chunk, then checks only its minimum size and leading tag, not its content.
TEST_F(Session, FramesFlowAfterApproval) {
  start();
  ASSERT_TRUE(ctl->chunks.waitUntil([](const std::vector<std::string>& xs) { return !xs.empty(); }));
  const auto chunk = ctl->chunks.items().front();
  ASSERT_GE(chunk.size(), 16u);
  EXPECT_EQ(chunk.substr(0, 4), "MBF1");
}

// A PC with two monitors.
class SessionDisplays : public Session {
 protected:
  // Monitor 7 is at the origin and flagged true; monitor 9 sits to its right. The device info
  // lists both displays and allows display refresh.
  std::shared_ptr<testing::FakeDesktop> makeDesktop() override {
    monitors = std::make_shared<testing::MonitorDesktop>();
    monitors->setMonitors({{7, {0, 0, 1920, 1080}, true}, {9, {1920, 0, 3200, 1024}, false}});
    monitors->setDevice({.Name = "test-pc", .Platform = "Linux", .Resolution = "1920 × 1080",
                         .Displays = monitors->DisplayInventory(), .DisplayRefresh = true});
    return monitors;
  }
  std::shared_ptr<testing::MonitorDesktop> monitors;
};

// Switching is offered for display_switch, whether or not H.264 is asked for, because this build
// sends JPEG. An offer asking only for H.264 switching gets none.
TEST_F(SessionDisplays, SwitchingOnlyWhereTheOfferAsksForJPEGSwitching) {
  struct Case {
    json offer;
    bool offered;
  } cases[] = {
      {{{"display_switch", true}}, true},
      {json::object(), false},
      // No encoder here: the screen comes as JPEG, which this controller can switch.
      {{{"display_switch", true}, {"h264", true}}, true},
      {{{"h264_display_switch", true}, {"h264", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.dump());
    TearDown();
    SetUp();
    start(c.offer);
    const json approved = ctl->first();
    EXPECT_EQ(approved.contains("display_switch"), c.offered);
    EXPECT_FALSE(approved.contains("h264_display_switch"));
    const auto displays = approved["device"]["displays"];
    ASSERT_EQ(displays.size(), 2u);
    // Index 1 is monitor 9, as the captured bounds in the next test show.
    const std::string id = displays[1]["id"];
    EXPECT_EQ(id.size(), 43u);
    // The host gives each display a 43-character id and never exposes its native handle.
    EXPECT_FALSE(displays[1].contains("native_handle"));

    // The list is there either way; switching only with a display stream.
    ctl->say({{"type", "display_inventory"}});
    EXPECT_EQ(ctl->waitType("display_inventory")["displays"], displays);
    ctl->say({{"type", "display_select"}, {"display_id", id}});
    if (c.offered) {
      EXPECT_EQ(ctl->waitType("display_selected"),
                (json{{"type", "display_selected"}, {"display_id", id}, {"display_generation", 1}}));
    } else {
      EXPECT_EQ(ctl->waitType("error")["message"], "Display switching is unavailable on this connection.");
    }
  }
}

// After a switch, chunks tagged MBF2 carry the chosen monitor. Taps for the new generation are
// dropped until the controller acknowledges that generation's first frame.
TEST_F(SessionDisplays, SelectedMonitorIsStreamedAndTappedAfterItsFirstFrame) {
  start({{"display_switch", true}});
  const std::string id = ctl->first()["device"]["displays"][1]["id"];
  ctl->say({{"type", "display_select"}, {"display_id", id}});
  ctl->waitType("display_selected");
  ASSERT_TRUE(ctl->chunks.waitUntil([](const std::vector<std::string>& xs) {
    return std::any_of(xs.begin(), xs.end(), [](const std::string& c) { return c.substr(0, 4) == "MBF2"; });
  }));
  // The host's most recent capture is of monitor 9's bounds.
  EXPECT_EQ(monitors->capturedBounds().back(), (Rect{1920, 0, 3200, 1024}));

  const json tap = {{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"display_generation", 1}};
  ctl->say(tap);
  ctl->say({{"type", "display_frame_ack"}, {"display_generation", 1}});
  ctl->say(tap);
  // The second tap, sent after the acknowledgement, is the one expected to land.
  ASSERT_TRUE(eventually([&] { return !monitors->pointers().empty(); }));
  ctl->say({{"type", "ping"}});
  // The pong comes after all three messages have been handled, so the count below is final.
  ctl->waitType("pong");
  ASSERT_EQ(monitors->pointers().size(), 1u) << "the tap before the acknowledgement is dropped";
  EXPECT_EQ(monitors->pointers()[0].bounds, (Rect{1920, 0, 3200, 1024}));
}

class SessionShortWaits : public Session {
 protected:
  // 300 ms for the channels to open and for an idle controller.
  void timings(Config::Timings& t) override {
    t.channels = 300ms;
    t.idle = 300ms;
  }
};

TEST_F(SessionShortWaits, ChannelsThatNeverOpenGiveTheAdapterText) {
  // The frames channel is never offered, so the channel wait runs out.
  pair(json::object(), {controlLabel});
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().LastError == adapterTimeout; }));
  EXPECT_TRUE(svc->Snapshot().ActiveName.empty());
  EXPECT_TRUE(eventually([&] { return hostPeer->closed(); }));
}

// The controller says nothing after approval. With a 300 ms idle limit checked at 50 ms ticks, the
// host ends the session.
TEST_F(SessionShortWaits, ASilentControllerIsEndedAtATick) {
  start();
  EXPECT_TRUE(sessionEnded());
}

// File transfer through the session: the files channel the controller opens.
class SessionFiles : public Session {
 protected:
  static constexpr const char* filesLabel = "quillmar-files-v1";

  // Active, with a files channel made as `init` says, opened before the offer.
  void startWithFiles(rtc::DataChannelInit init = {}) {
    // Made before start() so the channel is part of the offer.
    auto ch = ctl->peer->createDataChannel(filesLabel, init);
    ASSERT_TRUE(ch);
    files = *ch;
    files->onMessage([this](rtc::Message m) { fromHost.add(m); });
    start();
  }
  // A file of `size` bytes in the data folder, each byte its offset mod 251.
  std::filesystem::path makeFile(const std::string& name, std::size_t size) {
    auto path = dataDir.path() / name;
    std::ofstream out(path, std::ios::binary);
    // The data repeats every 251 bytes, which keeps the chunk contents distinct at each offset.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return path;
  }
  // The text messages the host sent on the files channel, and the sizes of
  // its binary ones as "<n bytes>".
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // Binary messages are recorded only as their size, e.g. "<16384 bytes>".
    for (const auto& m : fromHost.items()) out.push_back(m.binary ? "<" + std::to_string(m.data.size()) + " bytes>" : m.data);
    return out;
  }

  std::shared_ptr<rtc::DataChannel> files;
  Recorder<rtc::Message> fromHost;
};

TEST_F(SessionFiles, OnlyOneOrderedReliableFilesChannelIsAccepted) {
  std::vector<std::shared_ptr<rtc::DataChannel>> refused;
  // Unordered, no retransmits and a limited lifetime each make a channel unreliable; the host
  // refuses all three.
  rtc::DataChannelInit unordered, retransmits, lifetime;
  unordered.ordered = false;
  retransmits.maxRetransmits = 0;
  lifetime.maxPacketLifeTime = 3000ms;
  for (const auto& init : {unordered, retransmits, lifetime}) {
    refused.push_back(*ctl->peer->createDataChannel(filesLabel, init));
  }
  startWithFiles();
  // A second reliable files channel, opened after the first was accepted, is refused too.
  auto second = ctl->peer->createDataChannel(filesLabel, {});
  ASSERT_TRUE(second);
  refused.push_back(*second);
  for (const auto& ch : refused) {
    EXPECT_TRUE(eventually([&] { return ch->readyState() == rtc::ReadyState::closed; })) << ch->id().value_or(0);
  }
  EXPECT_EQ(files->readyState(), rtc::ReadyState::open);
  EXPECT_TRUE(svc->Snapshot().FilesReady);
  files->close();
  // Closing the accepted files channel clears FilesReady but leaves the session running.
  EXPECT_TRUE(eventually([&] { return !svc->Snapshot().FilesReady; }));
  EXPECT_FALSE(svc->Snapshot().ActiveName.empty()) << "the session goes on without files";
}

TEST_F(SessionFiles, AFileFromTheControllerIsSaved) {
  startWithFiles();
  std::string content;
  // 40000 bytes, sent below as pieces of 16384, 16384 and 7232.
  for (int i = 0; i < 40000; ++i) content.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(files->sendText(json{{"type", "file_start"}, {"name", "scan.pdf"}, {"size", content.size()}}.dump()));
  for (std::size_t at = 0; at < content.size(); at += 16384) {
    auto piece = std::string_view(content).substr(at, 16384);
    ASSERT_TRUE(files->sendBinary({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
  }
  ASSERT_TRUE(files->sendText(R"({"type":"file_end"})"));
  // The host's one reply comes after file_end, once the file is written.
  ASSERT_TRUE(fromHost.waitUntil([](const auto& xs) { return !xs.empty(); }));
  EXPECT_EQ(received(), std::vector<std::string>{R"({"type":"file_saved","name":"scan.pdf"})"});
  std::vector<std::filesystem::path> saved;
  // Exactly one file appears; its name is not checked, only its bytes.
  for (const auto& e : std::filesystem::directory_iterator(svc->ReceivedFolder())) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  std::ifstream in(saved[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content);
}

// A controller may speak on its files channel the moment it opens, before
// the PC has let it in. That word is dropped, and the first one after
// approval must not be taken for a lost message.
TEST_F(SessionFiles, AWordBeforeApprovalDoesNotSpoilTheFirstTransfer) {
  auto ch = ctl->peer->createDataChannel(filesLabel, {});
  ASSERT_TRUE(ch);
  files = *ch;
  files->onMessage([this](rtc::Message m) { fromHost.add(m); });
  // Without the frames channel the PC waits, with the files channel open.
  pair(json::object(), {controlLabel});
  ASSERT_TRUE(eventually([&] { return files->readyState() == rtc::ReadyState::open; }));
  // Sent while the PC has not yet let the controller in.
  ASSERT_TRUE(files->sendText(R"({"type":"file_cancel"})"));
  // Time for the PC's files worker to take it while the session is not yet active.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(svc->Snapshot().ActiveName.empty());

  // The approval may follow the frames channel's opening at once, on the
  // host's thread: listen before that.
  ctl->control->onMessage([this](rtc::Message m) { ctl->messages.add(json::parse(m.data, nullptr, false)); });
  // Opening frames now completes the pair of channels the host waits for before approving.
  auto frames = ctl->peer->createDataChannel(framesLabel, {});
  ASSERT_TRUE(frames);
  ctl->frames = *frames;
  ctl->watch();
  ASSERT_EQ(ctl->waitType("approved").value("type", ""), "approved");
  ASSERT_TRUE(eventually([&] { return !svc->Snapshot().ActiveName.empty(); }));

  // A 3-byte transfer whose only reply is file_saved shows that the earlier cancel left no trace.
  ASSERT_TRUE(files->sendText(R"({"type":"file_start","name":"a.pdf","size":3})"));
  ASSERT_TRUE(files->sendBinary(std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(files->sendText(R"({"type":"file_end"})"));
  ASSERT_TRUE(fromHost.waitUntil([](const auto& xs) { return !xs.empty(); }));
  EXPECT_EQ(received(), std::vector<std::string>{R"({"type":"file_saved","name":"a.pdf"})"});
}

TEST_F(SessionFiles, SendFileCutsTheFileIntoChunks) {
  startWithFiles();
  struct Case {
    std::size_t size;
    std::vector<std::string> messages;
  } cases[] = {
      {16384, {R"({"type":"file_start","name":"a.pdf","size":16384})", "<16384 bytes>", R"({"type":"file_end"})"}},
      {16385,
       {R"({"type":"file_start","name":"a.pdf","size":16385})", "<16384 bytes>", "<1 bytes>", R"({"type":"file_end"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Only messages recorded after this index belong to this case.
    auto before = fromHost.items().size();
    // makeFile truncates, so each case rewrites the same path at its own size.
    auto path = makeFile("a.pdf", c.size);
    ASSERT_TRUE(svc->SendFile(path));
    ASSERT_TRUE(fromHost.waitUntil([&](const auto& xs) { return xs.size() >= before + c.messages.size(); }));
    auto all = received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.messages);
    std::string joined;
    auto items = fromHost.items();
    for (auto i = before; i < items.size(); ++i) {
      if (items[i].binary) joined += items[i].data;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(joined, std::string((std::istreambuf_iterator<char>(in)), {}));
  }
}

TEST_F(SessionFiles, SendFileRefusals) {
  // Before any session exists.
  EXPECT_EQ(svc->SendFile(makeFile("a.pdf", 10)).error().text(), "no controller is connected");
  // Active, but no files channel was offered.
  start();  // no files channel
  EXPECT_EQ(svc->SendFile(makeFile("a.pdf", 10)).error().text(), "the file channel is not ready");
}

TEST_F(SessionFiles, SendFileRefusesWhatItCannotSend) {
  startWithFiles();
  std::filesystem::create_directory(dataDir.path() / "folder.pdf");
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {dataDir.path() / "missing.pdf", "could not open the selected file"},
      {makeFile("empty.pdf", 0), "choose a PDF, photo, or video up to 10 MB"},
      {makeFile("notes.txt", 10), "choose a PDF, photo, or video up to 10 MB"},
      {makeFile("huge.mp4", 10'000'001), "choose a PDF, photo, or video up to 10 MB"},
      {dataDir.path() / "folder.pdf", "choose a PDF, photo, or video up to 10 MB"},
  };
  for (const auto& c : cases) {
    auto r = svc->SendFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
  EXPECT_TRUE(received().empty()) << "nothing was announced";
}

TEST_F(SessionFiles, OneSendAtATimeAndTheSessionEndStopsIt) {
  startWithFiles();
  // The controller stops reading: the host's buffer fills and the send waits.
  hostPeer->setManualDelivery(true);
  auto path = makeFile("big.mp4", 1'000'000);
  // Run on another thread, because the send blocks once the buffer is full.
  auto first = std::async(std::launch::async, [&] { return svc->SendFile(path); });
  // More than 128 KiB is queued, so the first send is stuck mid-file.
  ASSERT_TRUE(eventually([&] { return hostPeer->channel(filesLabel)->bufferedAmount() > 131072; }));
  auto second = svc->SendFile(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "a file is already being sent");
  // Ending the session cancels the blocked send; hangGuard bounds the wait for it to return.
  svc->End();
  ASSERT_EQ(first.wait_for(testing::hangGuard), std::future_status::ready);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST_F(SessionFiles, TheSessionEndDiscardsATransferInProgress) {
  startWithFiles();
  // Announces 100 bytes but sends only 50.
  ASSERT_TRUE(files->sendText(R"({"type":"file_start","name":"a.pdf","size":100})"));
  ASSERT_TRUE(files->sendBinary(std::vector<std::uint8_t>(50, 1)));
  // The partial file already exists in the received folder while the transfer is open.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(svc->ReceivedFolder()) &&
                                      !std::filesystem::is_empty(svc->ReceivedFolder()); }));
  svc->End();
  ASSERT_TRUE(sessionEnded());
  // Ending the session removes the partial file.
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(svc->ReceivedFolder()); }));
}

// Saved PCs against the real service: "Allow & trust" saves the controller,
// which later rejoins through its mailbox without a QR code or a question.
class SavedSession : public Session {
 protected:
  // 22 characters, the length the saved-PC reader requires for a controller.
  static constexpr const char* controllerID = "CCCCCCCCCCCCCCCCCCCCCC";

  void SetUp() override {
    // A fresh account name with a random suffix, so tests do not share saved PCs at the service.
    credential = relay->accountCredential("ann" + protocol::token().substr(0, 8));
    ASSERT_FALSE(credential.empty());
    Session::SetUp();
  }
  // "Allow & trust" instead of plain allow.
  base::Result<void> decide(const std::string& id) override { return svc->DecideTrusted(id); }

  json grantedOffer(const std::string& withCredential) {
    auto grant = room->grant(withCredential);
    EXPECT_TRUE(grant) << (grant ? "" : grant.error().text());
    // A failed grant still yields an offer, with a null grant, after the expectation above has
    // failed.
    return {{"account_grant", grant ? json(*grant) : json()}, {"controller", controllerID}};
  }

  // Saved through a QR-code session; the "remembered" device.
  json saveThroughQR() {
    // Like pair(), but the offer carries an account grant and a controller id. The host must offer
    // trust, and the saved device arrives in a "remembered" control message.
    auto link = svc->newEasyPair(base::background(), false);
    EXPECT_TRUE(link);
    room = ScriptedController::fromLink(*link);
    offerInRoom(grantedOffer(credential));
    EXPECT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
    EXPECT_TRUE(svc->Snapshot().RequestCanTrust);
    EXPECT_TRUE(decide(svc->Snapshot().RequestID));
    takeAnswer();
    return ctl->waitType("remembered")["device"];
  }

  // Ends the session but keeps the service. Fresh linked peers replace the old ones, and since
  // rtcNetwork reads hostPeer, the next connection uses the new host side.
  void endSession() {
    ctl->say({{"type", "disconnect"}});
    ASSERT_TRUE(sessionEnded());
    ctl->peer->close();
    auto [hostSide, controllerSide] = testing::makeFakePeers();
    hostPeer = hostSide;
    ctl = std::make_unique<Controller>();
    ctl->peer = controllerSide;
  }

  // Calls the relay's HTTP service with an optional bearer credential and JSON body.
  base::Result<json> service(const std::string& method, const std::string& path, const std::string& bearer,
                             std::optional<json> body = std::nullopt) {
    return relayRequest(base::background(), relay->url, method, path, bearer, body, true);
  }

  // What the web app does for "Connect": a room of its own at the service,
  // and a sealed "join" naming it in the saved PC's mailbox.
  base::Result<json> sendJoin(const json& device, const std::string& withCredential) {
    // The room is registered with digests of a new host token and of the viewer token derived from
    // the secret. room is set so that later offers go there.
    ScriptedController c;
    c.origin = relay->url;
    c.room = newRoomID();
    c.secret = protocol::token();
    const std::string hostToken = protocol::token();
    auto made = service("POST", "/api/pairings", "",
                        json{{"id", c.room},
                             {"host_hash", protocol::digest(hostToken)},
                             {"viewer_hash", protocol::digest(protocol::viewerToken(c.secret))},
                             {"worldwide", false}});
    if (!made) return made;
    room = c;
    // Milliseconds since the epoch; the command expires 50000 ms (50 s) later.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Sealed with the saved device's id and key, so only the host holding that record can open it.
    auto sealed = protocol::seal({device["id"], device["key"]}, "saved-command",
                                 json{{"action", "join"},
                                      {"room", c.room},
                                      {"secret", c.secret},
                                      {"host_token", hostToken},
                                      {"expires_at", now.count() + 50000}});
    // Turns the sealing error into this function's result type.
    if (!sealed) return base::fail(sealed.error());
    return service("PUT", "/api/saved/" + device["id"].get<std::string>() + "/command", withCredential,
                   json{{"envelope", *sealed}});
  }

  std::string credential;
};

TEST_F(SavedSession, AllowAndTrustSavesTheControllerThatThenRejoinsWithoutAsking) {
  const json device = saveThroughQR();
  ASSERT_TRUE(device.is_object());
  EXPECT_EQ(device["id"].get<std::string>().size(), 22u);
  EXPECT_EQ(device["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(device["name"], "test-pc");
  EXPECT_EQ(device["trusted"], true);
  EXPECT_EQ(device["worldwide"], false);
  // Empty because no earlier record was replaced.
  EXPECT_EQ(device["replaces"], "");
  ASSERT_TRUE(device.contains("computer_id")) << device.dump();

  // Saved here, in the file, and at the service with this computer's proof.
  auto saved = svc->SavedControllers();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ID, device["id"]);
  EXPECT_EQ(saved[0].Controller, controllerID);
  EXPECT_TRUE(saved[0].Trusted);
  // The record in memory matches the one in the file.
  EXPECT_EQ(loadRemembered(dataDir.path()).records, saved);
  auto listed = service("GET", "/api/saved", credential);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ((*listed)["pcs"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["pcs"][0]["id"], device["id"]);
  EXPECT_EQ((*listed)["pcs"][0]["computer_id"], device["computer_id"]);
  // Another account sees none of it.
  auto stranger = relay->accountCredential("bob" + protocol::token().substr(0, 8));
  EXPECT_EQ((*service("GET", "/api/saved", stranger))["pcs"].size(), 0u);
  // A different account cannot even leave a command in the mailbox.
  EXPECT_FALSE(sendJoin(device, stranger)) << "another account cannot leave a command";

  endSession();
  // The host's poller must pick up the join and open its room before the offer is sent.
  ASSERT_TRUE(sendJoin(device, credential));
  // The host takes the command within its polling interval and opens the
  // room; the offer is let in without a request at the PC.
  offerInRoom(grantedOffer(credential));
  takeAnswer();
  ASSERT_EQ(ctl->waitType("approved").value("type", ""), "approved");
  auto st = svc->Snapshot();
  // Approved without a decision at the PC, and reported as a trusted rejoin.
  EXPECT_TRUE(st.ActiveTrustedRejoin);
  EXPECT_EQ(st.RequestID, "") << "nobody was asked";

  // Trusted again through a QR code: the same record is sent again.
  endSession();
  const json again = saveThroughQR();
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["id"], device["id"]) << "the same record, not a new one";
  EXPECT_EQ(again["key"], device["key"]);
  EXPECT_EQ(svc->SavedControllers().size(), 1u);
}

TEST_F(SavedSession, ARejoinWithAnotherAccountsGrantIsRefusedInTheRoom) {
  const json device = saveThroughQR();
  endSession();
  ASSERT_TRUE(sendJoin(device, credential));
  auto other = relay->accountCredential("eve" + protocol::token().substr(0, 8));
  // The join is valid, but the offer's grant belongs to another account.
  offerInRoom(grantedOffer(other));
  // The host's reply in the room carries an error instead of an SDP.
  auto answer = room->waitAnswer(30s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_EQ(svc->Snapshot().ActiveName, "");
}

TEST_F(SavedSession, ForgetSavedEndsTheSessionAndDeletesEverythingAtTheService) {
  const json device = saveThroughQR();
  ASSERT_TRUE(device.is_object());
  // Forgetting removes every saved PC, even during a session, and ends that session.
  ASSERT_TRUE(svc->ForgetSaved());
  EXPECT_TRUE(sessionEnded());
  EXPECT_TRUE(svc->SavedControllers().empty());
  std::ifstream file(dataDir.path() / "saved-pcs.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "null\n");
  // Deletion at the service completes asynchronously, so its listing is polled.
  EXPECT_TRUE(eventually([&] {
    auto listed = service("GET", "/api/saved", credential);
    return listed && (*listed)["pcs"].empty();
  }));
}

TEST_F(SavedSession, ARestartedHostLoadsItsRecordsAndPollsThem) {
  const json device = saveThroughQR();
  ASSERT_TRUE(device.is_object());
  const auto saved = svc->SavedControllers();
  // Closed first, so the new service is the only one using the data folder.
  svc->Close();

  auto again = Service::New(config());
  ASSERT_TRUE(again);
  svc = *again;
  // Records are loaded by New, before Start.
  EXPECT_EQ(svc->SavedControllers(), saved);
  // Before it starts nothing is polled; once started the mailbox is taken
  // within the first second or so, which the service shows as online.
  ASSERT_TRUE(svc->Start());
  EXPECT_TRUE(eventually([&] {
    auto listed = service("GET", "/api/saved", credential);
    // "online" becomes true once the restarted host polls its mailbox.
    return listed && (*listed)["pcs"].size() == 1 && (*listed)["pcs"][0].value("online", false);
  }));
}

TEST_F(SavedSession, WithFourRecordsAFifthControllerIsNotSaved) {
  // Four records of other accounts, as an earlier run left them.
  std::vector<rememberedPC> four;
  // Each record belongs to a 64-character account of 'f's, not the test account, and is trusted.
  for (char c : {'A', 'B', 'D', 'E'})
    four.push_back({std::string(22, c), std::string(64, 'f'), std::string(43, c), std::string(43, 'h'),
                    std::string(22, 'X'), true, false});
  svc->Close();
  ASSERT_TRUE(persistRemembered(dataDir.path(), four, false));
  // Only the base SetUp runs, so the credential stays the same and the new service loads the four
  // records.
  Session::SetUp();

  auto link = svc->newEasyPair(base::background(), false);
  ASSERT_TRUE(link);
  room = ScriptedController::fromLink(*link);
  offerInRoom(grantedOffer(credential));
  ASSERT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
  ASSERT_TRUE(decide(svc->Snapshot().RequestID));
  takeAnswer();
  ASSERT_EQ(ctl->waitType("approved").value("type", ""), "approved");
  // The session's end waits for the saving task, so afterwards all is known.
  endSession();
  // The store already holds four records, so the allowed-and-trusted controller is not added.
  EXPECT_EQ(svc->SavedControllers(), four);
  EXPECT_EQ(loadRemembered(dataDir.path()).records, four);
  EXPECT_EQ((*service("GET", "/api/saved", credential))["pcs"].size(), 0u) << "nothing registered";
}

TEST_F(SavedSession, TrustOnASessionThroughAnUntrustedRecordReplacesIt) {
  // An untrusted record of this account, registered at the service (as an
  // earlier version could leave one), beside three records of others: full.
  ScriptedController grantRoom;
  grantRoom.origin = relay->url;
  grantRoom.room = newRoomID();
  grantRoom.secret = protocol::token();
  ASSERT_TRUE(service("POST", "/api/pairings", "",
                      json{{"id", grantRoom.room},
                           {"host_hash", protocol::digest(protocol::token())},
                           {"viewer_hash", protocol::digest(protocol::viewerToken(grantRoom.secret))},
                           {"worldwide", false}}));
  auto grant = grantRoom.grant(credential);
  ASSERT_TRUE(grant);
  // A random id and tokens, the test's controller id, and no trust. The account is filled in below
  // from the grant.
  const rememberedPC old{newRoomID(), "", protocol::token(), protocol::token(), controllerID, false, false};
  // Registers the untrusted record at the service under this account, through the grant.
  ASSERT_TRUE(service("POST", "/api/saved", "",
                      json{{"grant", *grant}, {"host_hash", protocol::digest(old.HostToken)}, {"id", old.ID}}));
  auto listed = service("GET", "/api/saved", credential);
  ASSERT_TRUE(listed && (*listed)["pcs"].size() == 1);
  // The grant's payload is base64url-encoded JSON; its account is copied into the local record so
  // that it matches the service.
  const auto payload = base::base64urlDecode(grant->payload);
  ASSERT_TRUE(payload);
  rememberedPC untrusted = old;
  untrusted.Account = json::parse(std::string(payload->begin(), payload->end()))["account"];
  std::vector<rememberedPC> four = {untrusted};
  for (char c : {'A', 'B', 'D'})
    four.push_back({std::string(22, c), std::string(64, 'f'), std::string(43, c), std::string(43, 'h'),
                    std::string(22, 'X'), true, false});
  svc->Close();
  ASSERT_TRUE(persistRemembered(dataDir.path(), four, false));
  Session::SetUp();

  // The controller comes back through that record; the person at the PC is
  // asked (it is not trusted) and allows with trust.
  ASSERT_TRUE(sendJoin(json{{"id", untrusted.ID}, {"key", untrusted.Key}}, credential));
  offerInRoom(grantedOffer(credential));
  ASSERT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
  ASSERT_TRUE(decide(svc->Snapshot().RequestID));
  takeAnswer();
  const json device = ctl->waitType("remembered")["device"];
  ASSERT_TRUE(device.is_object());
  // The new record names the one it replaces and has an id of its own.
  EXPECT_EQ(device["replaces"], untrusted.ID);
  EXPECT_NE(device["id"], untrusted.ID);

  auto saved = svc->SavedControllers();
  // Still four records: the new one is appended at the end and the replaced one is removed.
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.back().ID, device["id"]);
  EXPECT_TRUE(saved.back().Trusted);
  for (const auto& r : saved) EXPECT_NE(r.ID, untrusted.ID) << "the replaced record is gone";
  // The service's listing also ends up with only the new record.
  EXPECT_TRUE(eventually([&] {
    auto now = service("GET", "/api/saved", credential);
    return now && (*now)["pcs"].size() == 1 && (*now)["pcs"][0]["id"] == device["id"];
  })) << "and deleted at the service";
}

}  // namespace
}  // namespace quillmar::host
