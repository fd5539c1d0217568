// ICE and DTLS together over loopback, with descriptions made and read by our
// SDP code: the path a real session takes, minus SCTP.

#include <gtest/gtest.h>

#include <atomic>

#include "rtc/candidate_filter.h"
#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/sdp.h"
#include "transport_test_util.h"

namespace quillmar::rtc {
namespace {

using testing::bytes;
using testing::Recorder;
using testing::text;

// Ties one endpoint's two layers together: packets the ICE agent receives go to the DTLS transport
// only if classifyPacket calls them DTLS, and DTLS sends its datagrams back out through the agent.
// dtlsForIce is atomic because the packet callback reads it while startDtls and stop write it.
// Until startDtls has stored the pointer, any DTLS packet that arrives is dropped.
struct Side {
  Recorder<ConnectionState> iceStates;
  Recorder<DtlsState> dtlsStates;
  Recorder<std::string> data;
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::atomic<DtlsTransport*> dtlsForIce{nullptr};

  void startIce(IceRole role) {
    Settings s;
    s.localAddress = *base::parseIP("127.0.0.1");
    s.loopbackCandidates = true;
    // Only remote addresses on the same network as the local address are accepted.
    s.acceptRemote = sameNetworkFilter(s.localAddress);
    IceOptions o;
    o.role = role;
    o.onState = [this](ConnectionState st) { iceStates.add(st); };
    o.onPacket = [this](std::span<const std::uint8_t> p) {
      if (classifyPacket(p) != PacketKind::dtls) return;
      if (auto* d = dtlsForIce.load()) d->receive(p);
    };
    auto a = IceAgent::create(s, std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ice = std::move(*a);
    ASSERT_TRUE(ice->gather().has_value());
    // Waits for gathering to end, so that local() lists every candidate the agent will ever have.
    ASSERT_TRUE(ice->waitGatheringComplete(base::background()).has_value());
  }

  void startDtls(DtlsRole role, std::vector<sdp::Fingerprint> remote) {
    DtlsOptions o;
    o.role = role;
    o.remoteFingerprints = std::move(remote);
    o.sendDatagram = [this](std::span<const std::uint8_t> d) { (void)ice->send(d); };
    o.onState = [this](DtlsState st) { dtlsStates.add(st); };
    o.onData = [this](std::span<const std::uint8_t> d) { data.add(text(d)); };
    auto t = DtlsTransport::create(std::move(o));
    ASSERT_TRUE(t.has_value()) << t.error().text();
    dtls = std::move(*t);
    // Published only once dtls holds a fully created transport, so the packet callback never
    // reaches a transport that is half built.
    dtlsForIce = dtls.get();
  }

  sdp::LocalTransport local() const {
    sdp::LocalTransport t;
    auto c = ice->localCredentials();
    t.iceUfrag = c.ufrag;
    t.icePwd = c.pwd;
    // Taken from localDtlsIdentity() rather than from this side's transport, so local() works
    // before startDtls has been called, as the offer/answer exchange needs.
    t.fingerprint = localDtlsIdentity().value().fingerprint;
    t.candidates = ice->localCandidates();
    return t;
  }

  void stop() {
    // ICE first: afterwards no packet reaches DTLS.
    ice->close();
    // Cleared after ICE is closed and before DTLS is, so no packet is handed to a transport that
    // is closing.
    dtlsForIce = nullptr;
    dtls->close();
  }
};

TEST(IceDtls, OfferAnswerConnectHandshakeAndData) {
  Side offerer, answerer;
  offerer.startIce(IceRole::controlling);
  answerer.startIce(IceRole::controlled);

  // The offer makes a full round trip through the writer and the parser, so whatever the SDP code
  // drops or changes shows up in the handshake.
  auto offer = sdp::parseOffer(sdp::writeOffer(offerer.local()));
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  auto answerText = sdp::writeAnswer(*offer, answerer.local());
  auto answer = sdp::parseAnswer(answerText);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // The answerer to actpass is active: the DTLS client.
  ASSERT_EQ(answer->transport.setup, sdp::Setup::active);

  // Each side trusts only the fingerprints carried in the other side's description.
  answerer.startDtls(DtlsRole::client, offer->transport.fingerprints);
  offerer.startDtls(DtlsRole::server, answer->transport.fingerprints);
  // The server is started before ICE has a path and waits for the client's first message.
  ASSERT_TRUE(offerer.dtls->start().has_value());
  ASSERT_TRUE(answerer.ice->setRemote({offer->transport.iceUfrag, offer->transport.icePwd},
                                      offer->transport.candidates)
                  .has_value());
  ASSERT_TRUE(offerer.ice->setRemote({answer->transport.iceUfrag, answer->transport.icePwd},
                                     answer->transport.candidates)
                  .has_value());

  // The client starts only after ICE is connected, so its first handshake flight has a route to
  // the server.
  ASSERT_TRUE(answerer.iceStates.waitFor(ConnectionState::connected));
  ASSERT_TRUE(answerer.dtls->start().has_value());
  // Accepts either connected or failed as the last state, so a failed handshake ends the wait at
  // once and the assertions below print the error.
  auto settled = [](const std::vector<DtlsState>& xs) {
    return !xs.empty() && (xs.back() == DtlsState::connected || xs.back() == DtlsState::failed);
  };
  ASSERT_TRUE(answerer.dtlsStates.waitUntil(settled));
  ASSERT_TRUE(offerer.dtlsStates.waitUntil(settled));
  ASSERT_EQ(answerer.dtls->state(), DtlsState::connected) << answerer.dtls->error().text();
  ASSERT_EQ(offerer.dtls->state(), DtlsState::connected) << offerer.dtls->error().text();
  auto a = answerer.dtls->srtpKeys();
  auto o = offerer.dtls->srtpKeys();
  ASSERT_TRUE(a && o);
  // Both ends must derive the same keying material; one client key and one server salt are
  // compared.
  EXPECT_EQ(a->clientKey, o->clientKey);
  EXPECT_EQ(a->serverSalt, o->serverSalt);

  ASSERT_TRUE(answerer.dtls->send(bytes("from the host")).has_value());
  ASSERT_TRUE(offerer.dtls->send(bytes("from the controller")).has_value());
  ASSERT_TRUE(offerer.data.waitFor("from the host"));
  ASSERT_TRUE(answerer.data.waitFor("from the controller"));

  // Each stop closes ICE before DTLS.
  answerer.stop();
  offerer.stop();
  EXPECT_EQ(answerer.ice->state(), ConnectionState::closed);
}

}  // namespace
}  // namespace quillmar::rtc
