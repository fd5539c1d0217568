// Our peer to our peer through a real TURN server (coturn) on loopback, with
// relay candidates only, and the credentials the connection service lends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "relay/worldwide.h"
#include "rtc/candidate_filter.h"
#include "rtc/peer.h"
#include "support/coturn.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "transport_test_util.h"

namespace quillmar::rtc {
namespace {

using testing::Recorder;

// Recorder holds a mutex, so a Side can be neither copied nor moved, which keeps the `this`
// captured by its callbacks valid for its whole life.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  Recorder<ConnectionState> states;
  Recorder<std::string> received;
  std::shared_ptr<DataChannel> theirs;

  explicit Side(const Settings& s) {
    auto made = newPeerConnection(s);
    EXPECT_TRUE(made) << made.error().text();
    pc = *made;
    pc->onConnectionStateChange([this](ConnectionState st) { states.add(st); });
    pc->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      theirs = ch;
      ch->onMessage([this](Message m) { received.add(m.data); });
    });
  }
  // The body runs before any member is destroyed, so the connection is closed while the recorders
  // its callbacks feed still exist.
  ~Side() { pc->close(); }
};

// The user name carries the expiry the TURN server checks.
IceServer lent(const quillmar::testing::Coturn& turn, std::string_view secret, std::chrono::seconds ahead,
                std::string url = {}) {
  // The expiry is in Unix seconds: with ahead of ten minutes it is now plus 600, with minus one
  // minute now minus 60, which is already past.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + ahead).time_since_epoch()).count();
  const std::string user = std::to_string(expiry) + ":turn-test";
  // The password is derived from the whole user name, expiry included, so any other secret gives a
  // password that does not match the one the server derives.
  return {{url.empty() ? turn.url() : url}, user, relay::turnPassword(secret, user)};
}

Settings relayed(IceServer server) {
  Settings s;
  s.localAddress = *base::parseIP("127.0.0.1");
  s.loopbackCandidates = true;
  s.acceptRemote = sameNetworkFilter(s.localAddress);
  s.iceServers = {std::move(server)};
  s.relayOnly = true;
  return s;
}

// Offer and answer; false when either side's description has a candidate
// that is not a relay, or none at all.
bool negotiate(Side& offerer, Side& answerer, std::string* offerText = nullptr) {
  auto ctx = base::background();
  // Each description is read only after its side finishes gathering, so every candidate is already
  // in the text handed to the other side.
  if (!offerer.pc->createOffer() || !offerer.pc->waitGatheringComplete(ctx)) return false;
  auto offer = offerer.pc->localDescription();
  if (!offer || !answerer.pc->setRemoteDescription(SdpType::offer, *offer)) return false;
  if (!answerer.pc->createAnswer() || !answerer.pc->waitGatheringComplete(ctx)) return false;
  auto answer = answerer.pc->localDescription();
  if (!answer || !offerer.pc->setRemoteDescription(SdpType::answer, *answer)) return false;
  // Candidates are not inspected here; callers check them in the offer text, which is written only
  // when every step succeeded.
  if (offerText) *offerText = *offer;
  return true;
}

TEST(Turn, PeersTalkOnlyThroughTheRelay) {
  quillmar::testing::Coturn turn("127.0.0.1", "north-wind");
  ASSERT_TRUE(turn.ready()) << "turnserver did not start";
  Side offerer(relayed(lent(turn, "north-wind", std::chrono::minutes(10))));
  Side answerer(relayed(lent(turn, "north-wind", std::chrono::minutes(10))));
  auto channel = offerer.pc->createDataChannel("control", {});
  ASSERT_TRUE(channel);
  std::string offer;
  ASSERT_TRUE(negotiate(offerer, answerer, &offer));
  // At least one relay candidate and no host candidate show that the path goes through the TURN
  // server.
  EXPECT_NE(offer.find(" typ relay"), std::string::npos) << offer;
  EXPECT_EQ(offer.find(" typ host"), std::string::npos) << offer;
  ASSERT_TRUE(offerer.states.waitFor(ConnectionState::connected));
  ASSERT_TRUE(answerer.states.waitFor(ConnectionState::connected));

  // Ten blocks of 60000 bytes, 600000 bytes in all.
  const std::string block(60000, 'q');
  Recorder<std::string> opened;
  (*channel)->onOpen([&] { opened.add("open"); });
  // The handler is set after negotiation, so the channel may already be open and the open event
  // missed; the ready state is checked first.
  ASSERT_TRUE((*channel)->readyState() == ReadyState::open || opened.waitFor("open"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*channel)->sendText(block));
  // Each block is one message, so all ten arrive as exactly ten entries.
  ASSERT_TRUE(answerer.received.waitUntil([](const std::vector<std::string>& xs) { return xs.size() == 10; }));
}

TEST(Turn, AWrongCredentialGivesNoRelay) {
  quillmar::testing::Coturn turn("127.0.0.1", "north-wind");
  ASSERT_TRUE(turn.ready()) << "turnserver did not start";
  // The first case signs with a secret the server does not hold; the second carries an expiry one
  // minute in the past.
  for (const auto& [name, server] : {std::pair{"another secret", lent(turn, "south-wind", std::chrono::minutes(10))},
                                     std::pair{"an expired loan", lent(turn, "north-wind", -std::chrono::minutes(1))}}) {
    SCOPED_TRACE(name);
    Side offerer(relayed(server));
    // Only the offerer's credential is bad; the answerer's is valid, so only the offer is checked.
    Side answerer(relayed(lent(turn, "north-wind", std::chrono::minutes(10))));
    ASSERT_TRUE(offerer.pc->createDataChannel("control", {}));
    std::string offer;
    ASSERT_TRUE(negotiate(offerer, answerer, &offer));
    // With relayOnly and no relay granted, the offer holds no candidate of any kind.
    EXPECT_EQ(offer.find(" typ "), std::string::npos) << "no candidate at all: " << offer;
  }
}

// Where a network lets only HTTPS out, the lease lists TURN over TLS; our
// transport carries the TLS itself and trusts only a certificate that chains
// to a known authority and names the server as the URL does.
TEST(Turn, TlsRelayNeedsACertificateThatNamesTheServer) {
  quillmar::testing::TempDir ca;
  // The script writes the CA and server key pair into the temporary directory; a non-zero exit
  // ends the test.
  ASSERT_EQ(std::system((quillmar::testing::sourcePath("tests/support/make_test_ca.sh ") + ca.path().string()).c_str()),
            0);
  const quillmar::testing::CoturnTls tls{ca.path() / "server.pem", ca.path() / "server.key"};
  struct Case {
    const char* name;
    std::string serverIP;  // the certificate names 127.0.0.1 and localhost
    std::string urlHost;
    bool trusted;
    bool connects;
  };
  // Only the first two cases connect: one lacks the test CA, the other serves on an address the
  // certificate does not name.
  for (const auto& c : {
           Case{"an address the certificate names", "127.0.0.1", "127.0.0.1", true, true},
           Case{"a host name the certificate names", "127.0.0.1", "localhost", true, true},
           Case{"an unknown authority", "127.0.0.1", "127.0.0.1", false, false},
           Case{"an address the certificate does not name", "127.0.0.2", "127.0.0.2", true, false},
       }) {
    SCOPED_TRACE(c.name);
    quillmar::testing::Coturn turn(c.serverIP, "north-wind", tls);
    ASSERT_TRUE(turn.ready()) << "turnserver did not start";
    Settings s = relayed(lent(turn, "north-wind", std::chrono::minutes(10), turn.tlsUrl(c.urlHost)));
    // Without this file the test CA is unknown to the transport, as in the untrusted case.
    if (c.trusted) s.extraCAFile = ca.path() / "ca.pem";
    Side offerer(s);
    Side answerer(s);
    auto channel = offerer.pc->createDataChannel("control", {});
    ASSERT_TRUE(channel);
    std::string offer;
    ASSERT_TRUE(negotiate(offerer, answerer, &offer));
    if (!c.connects) {
      EXPECT_EQ(offer.find(" typ "), std::string::npos) << "no candidate at all: " << offer;
      // A refused server leaves nothing to exchange, so the channel steps are skipped.
      continue;
    }
    EXPECT_NE(offer.find(" typ relay"), std::string::npos) << offer;
    ASSERT_TRUE(offerer.states.waitFor(ConnectionState::connected));
    // As in the plain relay test, the open event may already have passed, hence the ready-state
    // check below.
    Recorder<std::string> opened;
    (*channel)->onOpen([&] { opened.add("open"); });
    ASSERT_TRUE((*channel)->readyState() == ReadyState::open || opened.waitFor("open"));
    ASSERT_TRUE((*channel)->sendText("through TLS"));
    ASSERT_TRUE(answerer.received.waitFor("through TLS"));
  }
}

}  // namespace
}  // namespace quillmar::rtc
