// The session runner from an allowed request to a live session and its end:
// the host's service against the real quillmar-relay, with the controller's
// WebRTC side played by in-memory peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "host/service.h"
#include "rtc/transport_test_util.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/fake_rtc.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rtc::testing::Recorder;
using testing::eventually;
using testing::ScriptedController;

constexpr const char* controlLabel = "marshbeacon-control-v1";
constexpr const char* framesLabel = "marshbeacon-frames-v1";
constexpr const char* adapterTimeout =
    "Phone could not reach this Wi-Fi adapter. Check the selected address, private-network firewall access, and "
    "guest Wi-Fi isolation.";

// The controller: its peer, its channels and what reaches it.
struct Controller {
  std::shared_ptr<testing::FakePeer> peer;
  std::shared_ptr<rtc::DataChannel> control, frames;
  Recorder<json> messages;        // control channel, parsed
  Recorder<std::string> chunks;   // frames channel
  Recorder<std::string> events;   // "control-close", ...

  void watch() {
    control->onMessage([this](rtc::Message m) { messages.add(json::parse(m.data, nullptr, false)); });
    control->onClose([this] { events.add("control-close"); });
    frames->onMessage([this](rtc::Message m) { chunks.add(m.data); });
  }
  void say(const json& j) { ASSERT_TRUE(control->sendText(j.dump())); }
  json first() { return messages.items().front(); }
  // The first message of this type, waiting for it.
  json waitType(const std::string& type) {
    json found;
    messages.waitUntil([&](const std::vector<json>& xs) {
      for (const auto& m : xs) {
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
  static void SetUpTestSuite() {
    relay = new testing::RunningRelay(QUILLMAR_RELAY_BINARY);
    ASSERT_TRUE(relay->ready());
  }
  static void TearDownTestSuite() { delete relay; }

  void SetUp() override {
    auto [hostSide, controllerSide] = testing::makeFakePeers();
    hostPeer = hostSide;
    ctl = std::make_unique<Controller>();
    ctl->peer = controllerSide;
    desktop = std::make_shared<testing::FakeDesktop>();
    Config c;
    c.IP = "127.0.0.1";
    c.RelayURL = relay->url;
    c.GrantKey = relay->grantKey;
    c.Desktop = desktop;
    c.DisableOfflinePairing = true;
    c.rtcNetwork = hostPeer->factory();
    c.timings.offerPoll = 20ms;
    c.timings.tick = 50ms;
    c.timings.idle = 10s;
    c.timings.channels = 10s;
    timings(c.timings);
    auto s = Service::New(c);
    ASSERT_TRUE(s) << s.error().text();
    svc = *s;
    ASSERT_TRUE(svc->Start());
  }
  void TearDown() override {
    if (svc) svc->Close();
    ctl->peer->close();
  }
  virtual void timings(Config::Timings&) {}

  // Offer with these channels, allow, and take the answer back.
  void pair(json offerFields = json::object(), std::vector<std::string> labels = {controlLabel, framesLabel}) {
    auto link = svc->newEasyPair(base::background(), false);
    ASSERT_TRUE(link) << link.error().text();
    room = ScriptedController::fromLink(*link);
    ASSERT_TRUE(room);
    for (const auto& label : labels) {
      auto ch = ctl->peer->createDataChannel(label, {});
      ASSERT_TRUE(ch);
      if (label == controlLabel && !ctl->control) ctl->control = *ch;
      if (label == framesLabel && !ctl->frames) ctl->frames = *ch;
    }
    if (ctl->control && ctl->frames) ctl->watch();
    ASSERT_TRUE(ctl->peer->createOffer());
    json offer = {{"sdp", {{"type", "offer"}, {"sdp", *ctl->peer->localDescription()}}},
                  {"name", "Ann's phone"},
                  {"quality", "smooth"}};
    offer.update(offerFields);
    ASSERT_TRUE(room->sendOffer(offer));
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().RequestID.empty(); }));
    ASSERT_TRUE(svc->Decide(svc->Snapshot().RequestID, true));
    auto answer = room->waitAnswer();
    ASSERT_TRUE(answer && answer->contains("sdp")) << (answer ? answer->dump() : answer.error().text());
    EXPECT_EQ((*answer)["sdp"]["type"], "answer");
    EXPECT_EQ((*answer)["worldwide"], false);
    ASSERT_TRUE(ctl->peer->setRemoteDescription(rtc::SdpType::answer, (*answer)["sdp"]["sdp"].get<std::string>()));
  }

  // Paired, approved and active.
  void start(json offerFields = json::object()) {
    pair(std::move(offerFields));
    ASSERT_EQ(ctl->waitType("approved").value("type", ""), "approved");
    ASSERT_TRUE(eventually([&] { return !svc->Snapshot().ActiveName.empty(); }));
  }

  bool sessionEnded() {
    return eventually([&] { return svc->Snapshot().ActiveName.empty(); });
  }

  static inline testing::RunningRelay* relay = nullptr;
  std::shared_ptr<testing::FakePeer> hostPeer;
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<testing::FakeDesktop> desktop;
  std::shared_ptr<Service> svc;
  std::optional<ScriptedController> room;
};

TEST_F(Session, ApprovedComesFirstWithTheSessionsFields) {
  start();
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

  ASSERT_TRUE(ctl->control->sendText("{not json"));
  EXPECT_EQ(ctl->waitType("error")["message"], "Unsupported control message.");

  ctl->say({{"type", "display_select"}, {"display_id", std::string(43, 'a')}});
  EXPECT_TRUE(ctl->messages.waitUntil([](const std::vector<json>& xs) {
    return std::count_if(xs.begin(), xs.end(), [](const json& m) {
             return m.value("message", "") == "Display switching is unavailable on this connection.";
           }) == 1;
  }));

  // Input reaches the desktop; the session carries on through all of it.
  ctl->say({{"type", "move"}, {"dx", 3}, {"dy", -2}});
  ctl->say({{"type", "key"}, {"key", "enter"}});
  EXPECT_TRUE(eventually([&] { return desktop->controls().size() >= 2; }));
  EXPECT_THAT(desktop->controls(), ::testing::ElementsAre("move", "key"));
  EXPECT_FALSE(svc->Snapshot().ActiveName.empty());
}

TEST_F(Session, InputWhileDisconnectedIsDroppedExceptButtonReleases) {
  start();
  const int releasesBefore = desktop->releases();
  hostPeer->setState(rtc::ConnectionState::disconnected);
  EXPECT_TRUE(eventually([&] { return desktop->releases() > releasesBefore; })) << "held input is released";
  ctl->say({{"type", "key"}, {"key", "enter"}});
  ctl->say({{"type", "button"}, {"button", "left"}, {"down", false}});
  ctl->say({{"type", "ping"}});
  ctl->waitType("pong");  // both input messages were handled before it
  EXPECT_THAT(desktop->controls(), ::testing::ElementsAre("button"));
  hostPeer->setState(rtc::ConnectionState::connected);
  ctl->say({{"type", "key"}, {"key", "enter"}});
  EXPECT_TRUE(eventually([&] { return desktop->controls().size() == 2; }));
}

TEST_F(Session, DisconnectEndsTheSessionAndReleasesInput) {
  start();
  const int releasesBefore = desktop->releases();
  ctl->say({{"type", "disconnect"}});
  ASSERT_TRUE(sessionEnded());
  EXPECT_GT(desktop->releases(), releasesBefore);
  EXPECT_TRUE(eventually([&] { return hostPeer->closed(); }));
  // A new room can be paired afterwards.
  EXPECT_TRUE(svc->newEasyPair(base::background(), false));
}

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
         for (int i = 0; i < 201; ++i) {
           if (!c.control->sendText(R"({"type":"quality","preset":"fast"})")) break;
           std::this_thread::sleep_for(2ms);  // paced, so the queue never fills
         }
       }},
      {"a full control queue",
       [](Controller& c) {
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

TEST_F(Session, FramesFlowAfterApproval) {
  start();
  ASSERT_TRUE(ctl->chunks.waitUntil([](const std::vector<std::string>& xs) { return !xs.empty(); }));
  const auto chunk = ctl->chunks.items().front();
  ASSERT_GE(chunk.size(), 16u);
  EXPECT_EQ(chunk.substr(0, 4), "MBF1");
}

class SessionShortWaits : public Session {
 protected:
  void timings(Config::Timings& t) override {
    t.channels = 300ms;
    t.idle = 300ms;
  }
};

TEST_F(SessionShortWaits, ChannelsThatNeverOpenGiveTheAdapterText) {
  pair(json::object(), {controlLabel});
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().LastError == adapterTimeout; }));
  EXPECT_TRUE(svc->Snapshot().ActiveName.empty());
  EXPECT_TRUE(eventually([&] { return hostPeer->closed(); }));
}

TEST_F(SessionShortWaits, ASilentControllerIsEndedAtATick) {
  start();
  EXPECT_TRUE(sessionEnded());
}

}  // namespace
}  // namespace quillmar::host
