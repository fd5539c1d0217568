#include "rtc/ice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/context.h"
#include "rtc/candidate_filter.h"
#include "transport_test_util.h"

namespace quillmar::rtc {
namespace {

using testing::bytes;
using testing::Recorder;
using testing::text;

base::IPAddress loopback() { return *base::parseIP("127.0.0.1"); }

// By default, remote addresses on loopback's network are accepted. Tests that refuse a peer pass
// their own filter.
Settings loopbackSettings(CandidateFilter accept = sameNetworkFilter(loopback())) {
  Settings s;
  s.localAddress = loopback();
  s.loopbackCandidates = true;
  s.acceptRemote = std::move(accept);
  return s;
}

struct Peer {
  Recorder<ConnectionState> states;
  Recorder<std::string> packets;
  std::unique_ptr<IceAgent> agent;
  // The extra hook runs before the state is recorded, so an action it takes, such as a send on
  // connected, happens before any waiter on states wakes.
  std::function<void(IceAgent&, ConnectionState)> onState;  // optional extra

  void start(const Settings& settings, IceRole role, bool silenceTimeouts = true) {
    IceOptions o;
    o.role = role;
    // The silence test passes false for the sending side, so only the watched side's timeouts come
    // into play.
    o.silenceTimeouts = silenceTimeouts;
    o.onState = [this](ConnectionState s) {
      if (onState) onState(*agent, s);
      states.add(s);
    };
    o.onPacket = [this](std::span<const std::uint8_t> p) { packets.add(text(p)); };
    auto a = IceAgent::create(settings, std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().text();
    agent = std::move(*a);
    // Gathering is only started here. pair() waits for it to finish.
    ASSERT_TRUE(agent->gather().has_value());
  }
};

// Gathers both sides and hands each the other's credentials and candidates.
void pair(Peer& a, Peer& b) {
  ASSERT_TRUE(a.agent->waitGatheringComplete(base::background()).has_value());
  ASSERT_TRUE(b.agent->waitGatheringComplete(base::background()).has_value());
  // Both directions are needed; with only one side given the other's details, checks could not
  // succeed both ways.
  ASSERT_TRUE(a.agent->setRemote(b.agent->localCredentials(), b.agent->localCandidates()).has_value());
  ASSERT_TRUE(b.agent->setRemote(a.agent->localCredentials(), a.agent->localCandidates()).has_value());
}

TEST(IceAgent, ConnectsOnLoopbackExchangesBothWaysAndCloses) {
  Peer offerer, answerer;
  offerer.start(loopbackSettings(), IceRole::controlling);
  answerer.start(loopbackSettings(), IceRole::controlled);
  pair(offerer, answerer);

  for (Peer* p : {&offerer, &answerer}) {
    auto cands = p->agent->localCandidates();
    ASSERT_FALSE(cands.empty());
    for (const auto& c : cands) {
      // With a loopback local address and loopbackCandidates set, every candidate is a host UDP
      // candidate for component 1 on that address with a real port.
      EXPECT_EQ(c.address, "127.0.0.1");
      EXPECT_EQ(c.transport, "udp");
      EXPECT_EQ(c.component, 1u);
      EXPECT_EQ(c.type, sdp::CandidateType::host);
      EXPECT_NE(c.port, 0);
    }
    auto creds = p->agent->localCredentials();
    // ICE requires a ufrag of at least 4 characters and a password of at least 22.
    EXPECT_GE(creds.ufrag.size(), 4u);
    EXPECT_GE(creds.pwd.size(), 22u);
  }
  ASSERT_TRUE(offerer.states.waitFor(ConnectionState::connected));
  ASSERT_TRUE(answerer.states.waitFor(ConnectionState::connected));
  // The controlling side reports checking before it reports connected.
  EXPECT_EQ(offerer.states.items().front(), ConnectionState::checking);

  constexpr int count = 20;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(offerer.agent->send(bytes("to answerer " + std::to_string(i))).has_value());
    ASSERT_TRUE(answerer.agent->send(bytes("to offerer " + std::to_string(i))).has_value());
  }
  // Waits for at least count packets on each side. The first and last items below then show that
  // order was kept.
  auto all = [](const std::vector<std::string>& xs) { return xs.size() >= count; };
  ASSERT_TRUE(answerer.packets.waitUntil(all));
  ASSERT_TRUE(offerer.packets.waitUntil(all));
  EXPECT_EQ(answerer.packets.items().front(), "to answerer 0");
  EXPECT_EQ(offerer.packets.items().back(), "to offerer 19");

  // After close, the state reads closed, send fails with a closed error and setRemote is refused.
  // A second close is harmless.
  offerer.agent->close();
  EXPECT_EQ(offerer.agent->state(), ConnectionState::closed);
  auto sent = offerer.agent->send(bytes("late"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(base::ErrorKind::closed));
  EXPECT_FALSE(offerer.agent->setRemote({"u", "p"}, {}).has_value());
  offerer.agent->close();  // idempotent
  answerer.agent.reset();
  // close() changes state() but does not call onState, so closed never appears in the recording.
  EXPECT_FALSE(offerer.states.contains(ConnectionState::closed));  // close() does not report
}

// A peer whose address the filter refuses must not become a usable pair even
// though libnice learns it from the peer's checks as peer-reflexive.
TEST(IceAgent, RefusedPeerNeverCarriesTraffic) {
  // Tried in both roles, because the controlling side nominates the pair while the controlled side
  // only answers checks.
  for (IceRole refuserRole : {IceRole::controlled, IceRole::controlling}) {
    SCOPED_TRACE(refuserRole == IceRole::controlled ? "refuser controlled" : "refuser controlling");
    auto refuseLoopback = [](const base::IPAddress& a) { return !a.isLoopback(); };
    Settings refuserSettings = loopbackSettings(refuseLoopback);
    // Short timeouts let the refuser reach failed within about 1.5 s.
    refuserSettings.disconnectedTimeout = std::chrono::milliseconds(500);
    refuserSettings.failedTimeout = std::chrono::milliseconds(1500);
    Peer refuser, other;
    // The other side sends as soon as it thinks it is connected, long before
    // the refuser gives up.
    other.onState = [](IceAgent& a, ConnectionState s) {
      // The other side sends as soon as it considers itself connected; the refuser must not
      // deliver that packet.
      if (s == ConnectionState::connected) (void)a.send(bytes("hello"));
    };
    refuser.start(refuserSettings, refuserRole);
    other.start(loopbackSettings(),
                refuserRole == IceRole::controlled ? IceRole::controlling : IceRole::controlled);
    pair(refuser, other);

    ASSERT_TRUE(refuser.states.waitFor(ConnectionState::failed));
    // The refuser moves straight to failed, with no connected or disconnected state along the way,
    // refuses to send and has received nothing.
    EXPECT_FALSE(refuser.states.contains(ConnectionState::connected));
    EXPECT_FALSE(refuser.states.contains(ConnectionState::disconnected));
    EXPECT_EQ(refuser.agent->state(), ConnectionState::failed);
    EXPECT_FALSE(refuser.agent->send(bytes("nope")).has_value());
    EXPECT_TRUE(refuser.packets.items().empty());
  }
}

TEST(IceAgent, SilenceMakesItDisconnectedThenTrafficRecoversThenItFails) {
  // The watched side goes disconnected after 300 ms without traffic and failed after 3 s.
  Settings quick = loopbackSettings();
  quick.disconnectedTimeout = std::chrono::milliseconds(300);
  quick.failedTimeout = std::chrono::milliseconds(3000);
  Peer sender, watched;
  // The sender keeps its own state steady, so it can wake the watched side later.
  sender.start(loopbackSettings(), IceRole::controlling, /*silenceTimeouts=*/false);
  watched.start(quick, IceRole::controlled);
  pair(sender, watched);
  ASSERT_TRUE(watched.states.waitFor(ConnectionState::connected));
  ASSERT_TRUE(sender.states.waitFor(ConnectionState::connected));

  // Silence alone makes the watched side disconnected, yet it can still send while in that state.
  ASSERT_TRUE(watched.states.waitFor(ConnectionState::disconnected));
  EXPECT_TRUE(watched.agent->send(bytes("still sendable")).has_value());
  ASSERT_TRUE(sender.agent->send(bytes("wake")).has_value());
  // Waits for a state after disconnected that is not disconnected. Three states are the fewest
  // that sequence can take: connected, disconnected, and the recovered state.
  ASSERT_TRUE(watched.states.waitUntil([](const std::vector<ConnectionState>& xs) {
    return xs.size() >= 3 && xs.back() != ConnectionState::disconnected;
  }));
  // When silence returns, it runs on to the failed timeout.
  ASSERT_TRUE(watched.states.waitFor(ConnectionState::failed));
  auto seen = watched.states.items();
  auto firstDisc = std::find(seen.begin(), seen.end(), ConnectionState::disconnected);
  ASSERT_NE(firstDisc, seen.end());
  // The state right after the first disconnected is connected, which shows that the incoming
  // traffic alone brought it back.
  EXPECT_EQ(*std::next(firstDisc), ConnectionState::connected);
  EXPECT_EQ(seen.back(), ConnectionState::failed);
}

TEST(IceAgent, CreateRefusesBadSettings) {
  const struct {
    const char* name;
    const char* local;
    bool loopbackCandidates;
    std::vector<std::string> urls;
  } cases[] = {
      {"ipv6 local", "fd00::1", true, {}},
      {"unspecified local", "0.0.0.0", true, {}},
      {"loopback without permission", "127.0.0.1", false, {}},
      {"unknown server scheme", "127.0.0.1", true, {"http://127.0.0.1"}},
      {"bad server port", "127.0.0.1", true, {"stun:127.0.0.1:99999"}},
  };
  // Each case starts from valid loopback settings and changes one thing, so that change alone is
  // why create refuses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = loopbackSettings();
    s.localAddress = *base::parseIP(c.local);
    s.loopbackCandidates = c.loopbackCandidates;
    // Credentials are filled in, so the URL is the only thing left to refuse.
    if (!c.urls.empty()) s.iceServers.push_back({c.urls, "user", "secret"});
    EXPECT_FALSE(IceAgent::create(s, {}).has_value());
  }
}

TEST(IceAgent, AcceptsStunAndTurnServers) {
  Settings s = loopbackSettings();
  // All four URL forms, stun, turn over udp and tcp, and turns, are accepted together. The agent
  // is only created and closed, not gathered.
  s.iceServers.push_back({{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp",
                           "turn:127.0.0.1?transport=tcp", "turns:127.0.0.1:5349"},
                          "user",
                          "secret"});
  auto a = IceAgent::create(s, {});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  (*a)->close();
}

// libnice would wait forever for a TURN server whose connection closed before
// it answered; a TLS relay that cannot be reached is left out instead.
TEST(IceAgent, AnUnreachableTlsRelayDoesNotHoldUpGathering) {
  Settings s = loopbackSettings();
  // A relay on port 1 of loopback cannot be reached over TLS.
  s.iceServers.push_back({{"turns:127.0.0.1:1"}, "user", "secret"});
  auto a = IceAgent::create(s, {});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE((*a)->gather().has_value());
  // The 30 s deadline bounds the wait, so a gathering that never ends fails the test instead of
  // hanging it.
  auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::seconds(30));
  auto r = (*a)->waitGatheringComplete(ctx);
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The host candidate is still gathered even though the relay is left out.
  EXPECT_FALSE((*a)->localCandidates().empty());  // its own address still
  (*a)->close();
}

TEST(IceAgent, GatheringWaitEndsWithContextOrClose) {
  auto a = IceAgent::create(loopbackSettings(), {});
  ASSERT_TRUE(a.has_value());
  // The context is cancelled before the wait begins. Since gather was never called, the wait
  // returns canceled instead of blocking.
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto r = (*a)->waitGatheringComplete(ctx);  // never gathered
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));

  (*a)->close();
  // After close, waiting returns a closed error and gather is refused.
  r = (*a)->waitGatheringComplete(base::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(base::ErrorKind::closed));
  EXPECT_FALSE((*a)->gather().has_value());
}

TEST(IceAgent, RemoteIsSetOnce) {
  Peer a;
  a.start(loopbackSettings(), IceRole::controlled);
  // The ufrag has 4 characters and the password 22. The second call is refused even though its
  // values are the same.
  ASSERT_TRUE(a.agent->setRemote({"abcd", "0123456789012345678901"}, {}).has_value());
  EXPECT_FALSE(a.agent->setRemote({"abcd", "0123456789012345678901"}, {}).has_value());
}

TEST(IceAgent, CloseFromInsideCallbackDoesNotHang) {
  Peer offerer;
  Recorder<int> closed;
  // Set after create and before gathering. The callback can reach the agent through it because
  // connected only comes after setRemote.
  IceAgent* self = nullptr;
  IceOptions o;
  o.role = IceRole::controlled;
  o.onState = [&](ConnectionState s) {
    if (s == ConnectionState::connected) {
      // close() is called from inside the agent's own state callback; closed is recorded only if
      // that call returns.
      self->close();
      closed.add(1);
    }
  };
  auto answerer = IceAgent::create(loopbackSettings(), std::move(o));
  ASSERT_TRUE(answerer.has_value());
  self = answerer->get();
  offerer.start(loopbackSettings(), IceRole::controlling);
  ASSERT_TRUE(self->gather().has_value());
  ASSERT_TRUE(self->waitGatheringComplete(base::background()).has_value());
  ASSERT_TRUE(offerer.agent->waitGatheringComplete(base::background()).has_value());
  ASSERT_TRUE(offerer.agent->setRemote(self->localCredentials(), self->localCandidates()).has_value());
  ASSERT_TRUE(self->setRemote(offerer.agent->localCredentials(), offerer.agent->localCandidates()).has_value());
  ASSERT_TRUE(closed.waitFor(1));
  EXPECT_EQ(self->state(), ConnectionState::closed);
  // The agent is destroyed here, after the close made from its callback has returned.
  answerer->reset();
}

}  // namespace
}  // namespace quillmar::rtc
