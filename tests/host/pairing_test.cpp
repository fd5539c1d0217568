// The pairing flow end to end: the host's service against the real
// quillmar-relay on loopback, with a scripted controller on the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "host/service.h"
#include "protocol/identifiers.h"
#include "rtc/peer.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/paths.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScriptedController;

// The relay flow's refusal text differs from the offline servers' text.
constexpr const char* declined = "Connection declined or approval timed out. Generate a new code.";

class Pairing : public ::testing::Test {
 protected:
  // One relay process serves the whole suite and is freed in TearDownTestSuite. The credential
  // belongs to the relay account "ann" and is used to make account grants.
  static void SetUpTestSuite() {
    relay = new testing::RunningRelay(testing::relayBinary());
    ASSERT_TRUE(relay->ready());
    credential = new std::string(relay->accountCredential("ann"));
    ASSERT_FALSE(credential->empty());
  }
  static void TearDownTestSuite() {
    delete credential;
    delete relay;
  }

  void SetUp() override { svc = start(); }
  void TearDown() override {
    if (svc) svc->Close();
  }

  // An empty relayURL means the running relay. Offline pairing is disabled so only the relay path
  // runs. The 20 ms offer polling keeps waits short.
  std::shared_ptr<Service> start(std::string relayURL = "") {
    Config c;
    c.IP = "127.0.0.1";
    c.RelayURL = relayURL.empty() ? relay->url : relayURL;
    c.GrantKey = relay->grantKey;
    c.Desktop = std::make_shared<testing::FakeDesktop>();
    c.DisableOfflinePairing = true;
    c.rtcNetwork = rtc::newPeerConnection;
    c.timings.offerPoll = 20ms;
    c.timings.decision = 60s;
    c.timings.refusalLinger = 2s;
    // The hook runs after the defaults, so a subclass's timings override them.
    timings(c.timings);
    auto s = Service::New(c);
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_TRUE((*s)->Start());
    return *s;
  }
  virtual void timings(Config::Timings&) {}

  ScriptedController openRoom(bool worldwide = false) {
    // On failure, openRoom records it and returns a default controller, so the test goes on and
    // fails at its next step.
    auto link = svc->newEasyPair(base::background(), worldwide);
    EXPECT_TRUE(link) << link.error().text();
    auto c = ScriptedController::fromLink(link.value_or(""));
    EXPECT_TRUE(c);
    return c.value_or(ScriptedController{});
  }

  bool requestShown() {
    return eventually([&] { return !svc->Snapshot().RequestID.empty(); });
  }

  // The room is gone at the service once its task has ended (a room with an
  // answer stays readable to its controller for a while, so only rooms
  // without one are checked this way).
  bool roomDeleted(const ScriptedController& c) {
    // Polls until the room's answer fails with a relay 404. A successful read or any other error
    // means the room still exists, so polling continues.
    return eventually([&] {
      auto a = c.answer();
      auto* status = a ? nullptr : a.error().detail<relayStatusError>();
      return status && status->code == 404;
    });
  }

  static inline testing::RunningRelay* relay = nullptr;
  static inline std::string* credential = nullptr;
  std::shared_ptr<Service> svc;
};

TEST_F(Pairing, LinkOpensARoomAndTheRequestAppears) {
  auto link = svc->newEasyPair(base::background(), false);
  ASSERT_TRUE(link);
  // std::regex: GoogleTest's own on Windows knows no classes or counts.
  EXPECT_TRUE(std::regex_match(*link, std::regex(R"(https://127\.0\.0\.1:[0-9]+/app#connect=[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})")))
      << *link;
  auto st = svc->Snapshot();
  // A fresh room gets an expiry more than four minutes ahead.
  EXPECT_GT(st.Expires, std::chrono::system_clock::now() + 4min);

  auto c = *ScriptedController::fromLink(*link);
  // The name's surrounding spaces are trimmed in the request the host shows.
  ASSERT_TRUE(c.sendOffer(ScriptedController::offer("  Ann's phone ")));
  ASSERT_TRUE(requestShown());
  st = svc->Snapshot();
  EXPECT_EQ(st.RequestName, "Ann's phone");
  EXPECT_TRUE(protocol::tokenPattern.matches(st.RequestID));
  EXPECT_TRUE(st.RequestSharesScreen);
  EXPECT_FALSE(st.RequestCanTrust) << "no account grant";
  // Once a request arrives, Expires is reset to the zero time point.
  EXPECT_EQ(st.Expires, std::chrono::system_clock::time_point{}) << "the countdown stops";

  // A second offer into the same room is refused by the relay.
  auto again = c.sendOffer(ScriptedController::offer("Other"));
  ASSERT_FALSE(again);
  // The relay answers a second offer into the same room with status 409.
  EXPECT_EQ(again.error().detail<relayStatusError>()->code, 409);
}

TEST_F(Pairing, DeclineReachesTheControllerSealed) {
  auto c = openRoom();
  ASSERT_TRUE(c.sendOffer(ScriptedController::offer("Ann")));
  ASSERT_TRUE(requestShown());
  ASSERT_TRUE(svc->Decide(svc->Snapshot().RequestID, false));
  auto answer = c.waitAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  // The controller receives the decline as an answer holding only the error text.
  EXPECT_EQ(*answer, (nlohmann::json{{"error", declined}}));
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().RequestID.empty(); }));
}

class PairingShortDecision : public Pairing {
  // A 300 ms decision window, so an unanswered request times out quickly.
  void timings(Config::Timings& t) override { t.decision = 300ms; }
};

TEST_F(PairingShortDecision, NoDecisionCountsAsDecline) {
  auto c = openRoom();
  ASSERT_TRUE(c.sendOffer(ScriptedController::offer("Ann")));
  auto answer = c.waitAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (nlohmann::json{{"error", declined}}));
}

TEST_F(Pairing, AGrantAllowsTrustAndAnAllowedRequestEndsCleanly) {
  auto c = openRoom();
  // The grant is bound to this room. AGrantForAnotherRoomDoesNotCount shows that a grant from
  // another room gives no trust.
  auto grant = c.grant(*credential);
  ASSERT_TRUE(grant) << grant.error().text();
  auto offer = ScriptedController::offer("Ann");
  offer["account_grant"] = *grant;
  offer["controller"] = "AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(c.sendOffer(offer));
  ASSERT_TRUE(requestShown());
  EXPECT_TRUE(svc->Snapshot().RequestCanTrust);
  ASSERT_TRUE(svc->DecideTrusted(svc->Snapshot().RequestID));
  // No session exists without the WebRTC transport: the room just ends.
  EXPECT_TRUE(roomDeleted(c));
  auto st = svc->Snapshot();
  EXPECT_EQ(st.RequestID, "");
  EXPECT_EQ(st.ActiveName, "");
  EXPECT_EQ(st.LastError, "");
}

TEST_F(Pairing, AGrantForAnotherRoomDoesNotCount) {
  auto first = openRoom();
  auto grant = first.grant(*credential);
  ASSERT_TRUE(grant);
  auto second = openRoom();
  auto offer = ScriptedController::offer("Ann");
  offer["account_grant"] = *grant;
  offer["controller"] = "AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(second.sendOffer(offer));
  ASSERT_TRUE(requestShown());
  EXPECT_FALSE(svc->Snapshot().RequestCanTrust);
}

TEST_F(Pairing, ANewRoomReplacesTheOldOne) {
  auto first = openRoom();
  auto second = openRoom();
  // Opening a second room deletes the first. Once the second has a pending request, no further
  // room may be made.
  EXPECT_NE(first.room, second.room);
  EXPECT_TRUE(roomDeleted(first));
  ASSERT_TRUE(second.sendOffer(ScriptedController::offer("Ann")));
  ASSERT_TRUE(requestShown());

  auto busy = svc->newEasyPair(base::background(), false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "end the current request or session before generating another code");
}

TEST_F(Pairing, EndRevokesTheRequest) {
  auto c = openRoom();
  ASSERT_TRUE(c.sendOffer(ScriptedController::offer("Ann")));
  ASSERT_TRUE(requestShown());
  auto id = svc->Snapshot().RequestID;
  svc->End();
  // After End, the old request id is rejected as expired.
  EXPECT_EQ(svc->Decide(id, true).error().text(), "this request has expired");
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().RequestID.empty(); }));
  EXPECT_TRUE(roomDeleted(c));
  auto answer = c.answer();
  // A revoked request gets no answer; the room is deleted instead.
  EXPECT_FALSE(answer) << "nothing is answered to a revoked request";
}

TEST_F(Pairing, UnacceptableOffersAreDroppedSilently) {
  struct Case {
    const char* why;
    nlohmann::json offer;
  } cases[] = {
      {"51 characters", ScriptedController::offer(std::string(51, 'a'))},
      {"a tab", ScriptedController::offer("Ann\tphone")},
      {"empty name", ScriptedController::offer("   ")},
      {"not an offer", {{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}, {"name", "Ann"}}},
      {"description too long", {{"sdp", {{"type", "offer"}, {"sdp", std::string(40001, 'v')}}}, {"name", "Ann"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto room = openRoom();
    ASSERT_TRUE(room.sendOffer(c.offer));
    EXPECT_TRUE(roomDeleted(room));
    auto st = svc->Snapshot();
    EXPECT_EQ(st.RequestID, "");
    EXPECT_EQ(st.LastError, "");
  }
}

TEST_F(Pairing, AnOfferThatDoesNotOpenIsReported) {
  auto c = openRoom();
  auto wrong = c;
  // The copy gets a random secret, so its offer is sealed under a key the host cannot open.
  wrong.secret = protocol::token();  // sealed with a key the host does not have
  // The relay checks the viewer token, so put it with the real one.
  auto sealed = protocol::seal(protocol::roomKey{wrong.room, wrong.secret}, "offer", ScriptedController::offer("Ann"));
  ASSERT_TRUE(sealed);
  // The viewer token is derived from the real secret, so the relay stores the offer and only the
  // host's check fails.
  ASSERT_TRUE(relayRequest(base::background(), c.origin, "PUT", "/api/pairings/" + c.room + "/offer",
                           protocol::viewerToken(c.secret), nlohmann::json(*sealed), false));
  EXPECT_TRUE(eventually([&] {
    return svc->Snapshot().LastError == "The phone request could not be verified. Generate a new code.";
  }));
}

TEST_F(Pairing, AWorldwideRoomNeedsAnAccount) {
  auto c = openRoom(/*worldwide=*/true);
  EXPECT_TRUE(c.worldwide);
  ASSERT_TRUE(c.sendOffer(ScriptedController::offer("Ann")));
  auto answer = c.waitAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  // Without an account grant, a worldwide room answers with an error and shows no request.
  EXPECT_THAT((*answer)["error"].get<std::string>(), ::testing::HasSubstr("verified account"));
  EXPECT_EQ(svc->Snapshot().RequestID, "");
}

TEST_F(Pairing, RelayURLMustBeConfigured) {
  // An http relay URL counts as not configured.
  auto other = start("http://127.0.0.1:1");
  auto link = other->newEasyPair(base::background(), false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "secure phone pairing is not configured");
  other->Close();

  // An https URL on port 1 cannot be reached. The failure must leave no expiry showing.
  auto unreachable = start("https://127.0.0.1:1");
  link = unreachable->newEasyPair(base::background(), false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), relayUnreachableText);
  EXPECT_EQ(unreachable->Snapshot().Expires, std::chrono::system_clock::time_point{});
  unreachable->Close();
}

// Last in the suite (tests run in the order written): it stops the relay.
TEST_F(Pairing, LosingTheServiceEndsTheRoomWithAnError) {
  auto c = openRoom();
  // Stopping the suite's shared relay leaves later tests without a relay, so this test must run
  // last.
  relay->stop();
  EXPECT_TRUE(eventually([&] {
    return svc->Snapshot().LastError ==
           "Pairing service unreachable. Check your internet connection and generate a new code.";
  }));
  // Losing the relay also clears the room's expiry.
  EXPECT_TRUE(eventually([&] { return svc->Snapshot().Expires == std::chrono::system_clock::time_point{}; }));
}

}  // namespace
}  // namespace quillmar::host
