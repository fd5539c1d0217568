/*
 * Tests the host Service's handling of requests and sessions by calling its internals directly,
 * with no real network. publishRequest lists a pending request, Decide or DecideTrusted answer it,
 * and activate turns it into the single active session. End, Close, cleanup and recordServerError
 * tear things down. Each session records its transmits and closes into a Wire, so tests can check
 * what the phone would have received and in what order. The FakeDesktop counts releases, which
 * shows that input was given back exactly once. Concurrent decisions and End racing activate are
 * run in loops to check that only one outcome lands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "host/rooms.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "support/fake_desktop.h"
#include "support/service_internals.h"

namespace quillmar::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeDesktop;

// What a session's transport saw, in order.
struct Wire {
  // Recording and reading both take mu, because in EndRacingActivateLeavesNoSession a session can
  // record from the runner thread.
  std::mutex mu;
  std::vector<std::string> events;
  void record(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    // Returns a copy, so callers compare events without holding the lock.
    return events;
  }
};

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config uses loopback and the fixture's FakeDesktop, so the tests count releases on the
    // same object the service uses.
    Config c;
    c.IP = "127.0.0.1";
    c.Desktop = desktop;
    c.DisableOfflinePairing = true;
    svc = *Service::New(c);
    ASSERT_TRUE(svc->Start());
  }
  void TearDown() override { svc->Close(); }

  // Publishes with no room (nullptr) and a fresh token id. A failed publish is recorded as a test
  // failure but does not stop the test, so the caller still gets the request back.
  std::shared_ptr<pending> publish(bool canTrust = false, bool worldwide = false) {
    auto p = std::make_shared<pending>();
    p->id = protocol::token();
    p->name = "Phone";
    p->canTrust = canTrust;
    p->worldwide = worldwide;
    p->sharesScreen = true;
    EXPECT_TRUE(internals(*svc).publishRequest(nullptr, p));
    return p;
  }

  // transmit records "<kind> <json>" and closeFn records "close". Both capture the caller's Wire
  // by reference, so the Wire must outlive every use of the session.
  std::shared_ptr<session> newSession(Wire& wire, bool worldwide = false, bool sharesScreen = true) {
    auto s = std::make_shared<session>();
    std::tie(s->ctx, s->cancel) = base::withCancel(base::background());
    s->name = "Phone";
    s->worldwide = worldwide;
    s->sharesScreen = sharesScreen;
    s->transmit = [&wire](int kind, const nlohmann::json& v) -> base::Result<void> {
      wire.record(std::to_string(kind) + " " + v.dump());
      return {};
    };
    s->closeFn = [&wire] { wire.record("close"); };
    return s;
  }

  // The request is published without trust, and true tells activate to approve it.
  std::shared_ptr<session> activeSession(Wire& wire, bool worldwide = false, bool sharesScreen = true) {
    auto p = publish(false, worldwide);
    auto s = newSession(wire, worldwide, sharesScreen);
    EXPECT_TRUE(internals(*svc).activate(p, s, true));
    return s;
  }

  // Built as a member initializer, so it exists before SetUp passes it into the config.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Service> svc;
};

// A wrong id reports expiry, the first decision wins, and any later one is refused whichever way
// it goes. The channel then holds the approval, and trust stays off because plain Decide was used.
TEST_F(Requests, DecisionsReachTheRequestOnce) {
  auto p = publish();
  auto st = svc->Snapshot();
  EXPECT_EQ(st.RequestID, p->id);
  EXPECT_EQ(st.RequestName, "Phone");
  EXPECT_FALSE(st.RequestDecided);

  EXPECT_EQ(svc->Decide("not-the-id", true).error().text(), "this request has expired");
  ASSERT_TRUE(svc->Decide(p->id, true));
  EXPECT_EQ(svc->Decide(p->id, true).error().text(), "request already decided");
  EXPECT_EQ(svc->Decide(p->id, false).error().text(), "request already decided");
  EXPECT_TRUE(svc->Snapshot().RequestDecided);
  EXPECT_EQ(p->decision.tryRecv(), std::optional<bool>(true));
  EXPECT_FALSE(p->trust);
}

TEST_F(Requests, TrustNeedsAVerifiedGrantAndLeavesTheRequestOpen) {
  auto p = publish(/*canTrust=*/false);
  // With canTrust false, DecideTrusted is refused and the request stays undecided, so a plain
  // Decide still succeeds afterwards.
  auto refused = svc->DecideTrusted(p->id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("verified account grant"));
  EXPECT_FALSE(svc->Snapshot().RequestDecided);
  ASSERT_TRUE(svc->Decide(p->id, true));
  EXPECT_FALSE(p->trust);

  // Clearing the first request makes room to publish the second.
  internals(*svc).clearRequest(p);
  auto trusted = publish(/*canTrust=*/true);
  EXPECT_TRUE(svc->Snapshot().RequestCanTrust);
  ASSERT_TRUE(svc->DecideTrusted(trusted->id));
  EXPECT_TRUE(trusted->trust);
  EXPECT_EQ(trusted->decision.tryRecv(), std::optional<bool>(true));
}

TEST_F(Requests, ConcurrentDecisionsDeliverExactlyOne) {
  // In each of 50 rounds, two threads allow and two deny. Exactly one Decide must succeed, the
  // other three see "request already decided", and the channel holds a single value.
  for (int round = 0; round < 50; ++round) {
    auto p = publish();
    std::atomic<int> ok{0}, already{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, allow = i % 2 == 0] {
        auto r = svc->Decide(p->id, allow);
        if (r) ++ok;
        else if (r.error().text() == "request already decided") ++already;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(already, 3);
    EXPECT_TRUE(p->decision.tryRecv().has_value());
    // A second empty tryRecv shows that only one decision was sent.
    EXPECT_FALSE(p->decision.tryRecv().has_value());
    // Cleared so the next round can publish again.
    internals(*svc).clearRequest(p);
  }
}

TEST_F(Requests, EndWhileARequestWaitsDeclinesIt) {
  // The runner thread waits on the decision channel with a 30-second hang guard. End must answer
  // it with false and mark the request revoked.
  auto p = publish();
  std::optional<bool> got;
  std::thread runner([&] {
    // The runner's wait: the decision, or a hang guard.
    std::optional<bool> answer;
    auto which = base::select({base::recvCase(p->decision, answer),
                               base::deadlineCase(std::chrono::steady_clock::now() + std::chrono::seconds(30))});
    // Index 0 is the recvCase, so got is set only when a decision arrived before the deadline.
    if (which == 0) got = answer;
  });
  svc->End();
  runner.join();
  EXPECT_EQ(got, std::optional<bool>(false));
  EXPECT_TRUE(p->revoked);

  // Still listed, revoked, until its runner clears it; decisions are refused.
  EXPECT_EQ(svc->Decide(p->id, false).error().text(), "this request has expired");
  Wire wire;
  // activate refuses the revoked request, and the snapshot shows neither a request nor an active
  // session.
  EXPECT_FALSE(internals(*svc).activate(p, newSession(wire), true));
  EXPECT_EQ(svc->Snapshot().RequestID, "");
  EXPECT_EQ(svc->Snapshot().ActiveName, "");
}

TEST_F(Requests, EndKeepsAnAlreadyDeliveredDecision) {
  // A decision delivered before End stays in the channel; End does not replace it with a decline,
  // but it still marks the request revoked.
  auto p = publish();
  ASSERT_TRUE(svc->Decide(p->id, true));
  svc->End();
  EXPECT_EQ(p->decision.tryRecv(), std::optional<bool>(true));
  EXPECT_TRUE(p->revoked);
}

TEST_F(Requests, ActivateRules) {
  Wire wire;
  auto declined = publish();
  // Passing false declines the request: activate fails and the request is cleared.
  EXPECT_FALSE(internals(*svc).activate(declined, newSession(wire), false));
  EXPECT_EQ(svc->Snapshot().RequestID, "") << "a declined request is cleared";

  auto stale = std::make_shared<pending>();  // never published
  EXPECT_FALSE(internals(*svc).activate(stale, newSession(wire), true));

  auto first = activeSession(wire, /*worldwide=*/true);
  EXPECT_TRUE(svc->isActive(*first));
  // A worldwide session is shown with " (worldwide)" after its name.
  EXPECT_EQ(svc->Snapshot().ActiveName, "Phone (worldwide)");
  EXPECT_FALSE(internals(*svc).publishRequest(nullptr, std::make_shared<pending>())) << "no request while a session is active";

  // Cancelling the session's context is enough to make isActive false, even before any cleanup
  // runs.
  first->cancel();
  EXPECT_FALSE(svc->isActive(*first)) << "a cancelled session is not active";
  svc->End();
}

TEST_F(Requests, SecondActivationWhileOneIsActiveFails) {
  Wire wire;
  auto first = activeSession(wire);
  // Force a second request past publishRequest's own guard, as a racing runner could hold one.
  auto second = std::make_shared<pending>();
  second->id = protocol::token();
  // The second activation fails and the first session stays active.
  EXPECT_FALSE(internals(*svc).activate(second, newSession(wire), true));
  EXPECT_TRUE(svc->isActive(*first));
  svc->End();
}

TEST_F(Requests, CleanupReleasesOnlyTheActiveSession) {
  // cleanup on a session that was never active releases nothing. On the active session it releases
  // once, stops and clears the input lease, and clears the active name. A second call changes
  // nothing.
  Wire wire;
  auto bystander = newSession(wire);
  internals(*svc).cleanup(bystander);
  EXPECT_EQ(desktop->releases(), 0);

  auto s = activeSession(wire);
  std::atomic<bool> leaseFired{false};
  {
    std::lock_guard lock(svc->input);
    s->inputLease = base::afterFunc(std::chrono::milliseconds(200), [&] { leaseFired = true; });
  }
  internals(*svc).cleanup(s);
  EXPECT_EQ(desktop->releases(), 1);
  EXPECT_EQ(s->inputLease, nullptr);
  EXPECT_EQ(svc->Snapshot().ActiveName, "");
  internals(*svc).cleanup(s);
  EXPECT_EQ(desktop->releases(), 1);
  // Waiting twice the 200 ms lease gives the timer time to fire if cleanup had not stopped it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(leaseFired) << "the lease timer must be stopped";
}

TEST_F(Requests, EndClosesTheSessionAndReleases) {
  // A local session is only closed. A worldwide session first gets a kind-1 session_ended message
  // with its reason and is then closed.
  struct Case {
    bool worldwide;
    std::vector<std::string> wire;
  } cases[] = {
      {false, {"close"}},
      {true,
       {R"(1 {"reason":"The Windows host ended this session.","type":"session_ended"})", "close"}},
  };
  for (const auto& c : cases) {
    Wire wire;
    auto s = activeSession(wire, c.worldwide);
    int before = desktop->releases();
    svc->End();
    // End cancels the session's context as well as closing its transport.
    EXPECT_TRUE(s->ctx->done());
    EXPECT_FALSE(svc->isActive(*s));
    EXPECT_EQ(wire.seen(), c.wire);
    EXPECT_EQ(desktop->releases(), before + 1);
    internals(*svc).cleanup(s);  // the runner's own teardown afterwards touches nothing
    EXPECT_EQ(desktop->releases(), before + 1);
  }
}

TEST_F(Requests, EndWithNothingOpenOnlyReleases) {
  // End releases the desktop even when no request, room or session is open.
  svc->End();
  EXPECT_EQ(desktop->releases(), 1);
}

TEST_F(Requests, EndCancelsTheRoom) {
  // openRoom makes the room current, and its expiry shows in the snapshot. A newer room cancels
  // the older one. End cancels the current room, resets Expires to the zero time point, and makes
  // publishing against that room fail.
  auto room = std::make_shared<easyPair>();
  std::tie(room->ctx, room->cancel) = base::withCancel(base::background());
  room->expires = std::chrono::system_clock::now() + std::chrono::minutes(5);
  ASSERT_TRUE(internals(*svc).openRoom(room));
  EXPECT_EQ(svc->Snapshot().Expires, room->expires);

  auto replacement = std::make_shared<easyPair>();
  std::tie(replacement->ctx, replacement->cancel) = base::withCancel(base::background());
  ASSERT_TRUE(internals(*svc).openRoom(replacement));
  EXPECT_TRUE(room->ctx->done()) << "a newer room cancels the older one";

  svc->End();
  EXPECT_TRUE(replacement->ctx->done());
  EXPECT_EQ(svc->Snapshot().Expires, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(internals(*svc).publishRequest(replacement.get(), std::make_shared<pending>())) << "the room is gone";
}

// End racing a runner that activates: whoever wins, no session survives End.
TEST_F(Requests, EndRacingActivateLeavesNoSession) {
  // 200 rounds vary the interleaving. After each round the request and session are cleared so the
  // next round can publish.
  for (int round = 0; round < 200; ++round) {
    Wire wire;
    auto p = publish();
    auto s = newSession(wire);
    std::thread runner([&] { internals(*svc).activate(p, s, true); });
    svc->End();
    runner.join();
    EXPECT_EQ(svc->Snapshot().ActiveName, "") << "round " << round;
    internals(*svc).clearRequest(p);
    internals(*svc).cleanup(s);
  }
}

TEST_F(Requests, ApprovalDescribesTheScreenOnlyWhenShared) {
  // Four displays: two share handle 12, and one has handle 0.
  desktop->setDevice({.Name = "pc",
                      .Platform = "Linux",
                      .Resolution = "1920 × 1080",
                      .Displays = {{.Width = 1920, .Height = 1080, .Primary = true, .ID = "", .NativeHandle = 11},
                                   {.Width = 1280, .Height = 720, .Primary = false, .ID = "", .NativeHandle = 12},
                                   {.Width = 1280, .Height = 720, .Primary = false, .ID = "", .NativeHandle = 12},
                                   {.Width = 640, .Height = 480, .Primary = false, .ID = "", .NativeHandle = 0}},
                      .DisplayRefresh = true});
  {
    Wire wire;
    auto s = activeSession(wire, false, /*sharesScreen=*/false);
    // With screen sharing off, the device object carries only name and platform, with no
    // resolution or displays.
    ASSERT_TRUE(internals(*svc).sendApproval(*s, {{"screen_sharing", false}}, *desktop->Info()));
    // substr(2) drops the one-digit kind and the space that the Wire puts before the JSON.
    auto sent = nlohmann::json::parse(wire.seen().at(0).substr(2));
    EXPECT_EQ(sent["type"], "approved");
    EXPECT_EQ(sent["screen_sharing"], false);
    EXPECT_EQ(sent["device"], nlohmann::json::parse(R"({"name":"pc","platform":"Linux"})"));
    svc->End();
  }
  {
    Wire wire;
    auto s = activeSession(wire);
    ASSERT_TRUE(internals(*svc).sendApproval(*s, nlohmann::json::object(), *desktop->Info()));
    auto displays = nlohmann::json::parse(wire.seen().at(0).substr(2))["device"]["displays"];
    // Four displays yield three entries: the repeated handle 12 appears once, and the display with
    // handle 0 appears without an id.
    ASSERT_EQ(displays.size(), 3u) << displays.dump();
    EXPECT_TRUE(protocol::tokenPattern.matches(displays[0]["id"].get<std::string>()));
    EXPECT_TRUE(protocol::tokenPattern.matches(displays[1]["id"].get<std::string>()));
    EXPECT_NE(displays[0]["id"], displays[1]["id"]);
    EXPECT_FALSE(displays[2].contains("id")) << "a display without a handle cannot be selected";
    // displayIDs maps each nonzero handle to its generated id, so handles 11 and 12 give two
    // entries.
    EXPECT_EQ(s->displayIDs.size(), 2u);
    EXPECT_EQ(s->displayIDs.at(11), displays[0]["id"]);
    svc->End();
  }
}

TEST_F(Requests, ApprovalAfterTheSessionEndedSendsNothing) {
  Wire wire;
  auto s = activeSession(wire);
  svc->End();
  // After End the approval is not sent and comes back as a canceled error; the Wire holds only the
  // close from End.
  auto r = internals(*svc).sendApproval(*s, nlohmann::json::object(), *desktop->Info());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  EXPECT_THAT(wire.seen(), ElementsAre("close"));
}

// Stands in for a WebSocket control connection: each write is recorded with its kind, and the last
// deadline passed in is kept.
class RecordingConn : public controlConn {
 public:
  base::Result<void> writeText(const nlohmann::json& v, std::chrono::steady_clock::time_point d) override {
    wire.record("text " + v.dump());
    deadline = d;
    return {};
  }
  base::Result<void> writeBinary(const std::string& bytes, std::chrono::steady_clock::time_point d) override {
    wire.record("binary " + bytes);
    deadline = d;
    return {};
  }
  void close() override { wire.record("close"); }
  Wire wire;
  std::chrono::steady_clock::time_point deadline;
};

TEST_F(Requests, WebSocketSessionsWriteThroughTheConnection) {
  auto conn = std::make_shared<RecordingConn>();
  session s;
  std::tie(s.ctx, s.cancel) = base::withCancel(base::background());
  s.conn = conn;
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->send(s, textMessage, {{"type", "pending"}}));
  // The write deadline must be at least five seconds after the send began.
  EXPECT_GE(conn->deadline, before + std::chrono::seconds(5));
  // The binary JSON value's bytes 'M' and 'B' reach writeBinary as the string "MB".
  ASSERT_TRUE(svc->send(s, binaryMessage, nlohmann::json::binary({'M', 'B'})));
  // closeTransport reaches the connection's close, which is recorded last.
  internals(*svc).closeTransport(s);
  EXPECT_THAT(conn->wire.seen(), ElementsAre(R"(text {"type":"pending"})", "binary MB", "close"));
}

TEST_F(Requests, RoomErrorsReachTheWindowOnlyForTheCurrentRoom) {
  // easyError sets LastError only for the current room. A different room is ignored, and after
  // clearRoom even the former room is ignored, so the earlier message stays.
  auto room = std::make_shared<easyPair>();
  std::tie(room->ctx, room->cancel) = base::withCancel(base::background());
  auto old = std::make_shared<easyPair>();
  // old is never opened, so it needs only a no-op cancel and no context.
  old->cancel = [] {};
  ASSERT_TRUE(internals(*svc).openRoom(room));
  internals(*svc).easyError(old.get(), "stale");
  EXPECT_EQ(svc->Snapshot().LastError, "");
  internals(*svc).easyError(room.get(), "Pairing service unreachable.");
  EXPECT_EQ(svc->Snapshot().LastError, "Pairing service unreachable.");
  internals(*svc).clearRoom(room.get());
  internals(*svc).easyError(room.get(), "after");
  EXPECT_EQ(svc->Snapshot().LastError, "Pairing service unreachable.");
}

TEST_F(Requests, ServerErrorsEndEverythingUnlessTheServerWasClosed) {
  Wire wire;
  auto s = activeSession(wire);
  // Neither a missing error nor the server-closed error changes LastError or ends the session.
  internals(*svc).recordServerError(std::nullopt);
  internals(*svc).recordServerError(serverClosedError());
  EXPECT_EQ(svc->Snapshot().LastError, "");
  EXPECT_TRUE(svc->isActive(*s));

  // Any other error replaces LastError with the fixed listener message, ends the active session
  // and closes its transport.
  internals(*svc).recordServerError(base::Error("accept: too many open files"));
  EXPECT_EQ(svc->Snapshot().LastError, "Network listener stopped. Restart Quillmar.");
  EXPECT_FALSE(svc->isActive(*s));
  EXPECT_THAT(wire.seen(), ElementsAre("close"));
}

TEST_F(Requests, CloseEndsTheSessionAndRefusesNewWork) {
  Wire wire;
  auto s = activeSession(wire);
  // After Close the session's context is done, and both new requests and new rooms are refused.
  svc->Close();
  EXPECT_TRUE(s->ctx->done());
  EXPECT_FALSE(internals(*svc).publishRequest(nullptr, std::make_shared<pending>()));
  auto room = std::make_shared<easyPair>();
  EXPECT_FALSE(internals(*svc).openRoom(room));
}

}  // namespace
}  // namespace quillmar::host
