/*
 * Exercises the DTLS transport end to end: the shared local identity, handshakes that survive
 * chosen losses, the SRTP keys they export and sessions built from them, refusal on a fingerprint
 * mismatch or bad options, datagrams that arrive before start, and a renegotiation from a plain
 * OpenSSL server. LossyPipe carries each datagram to the other transport on its own thread.
 * Endpoint builds a transport that writes into the pipe and records its states and data. Tests
 * make both endpoints, connect the pipe, start both, then wait for each state to settle before
 * checking keys or data.
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "support/eventually.h"
#include "transport_test_util.h"

namespace quillmar::rtc {
namespace {

using testing::bytes;
using testing::Recorder;
using testing::text;

// Every transport in this process uses the same local identity, so each side can expect this
// fingerprint from its peer; without an identity the test fails and an empty fingerprint comes
// back.
sdp::Fingerprint ownFingerprint() {
  auto id = localDtlsIdentity();
  EXPECT_TRUE(id.has_value());
  return id ? id->fingerprint : sdp::Fingerprint{};
}

// Flipping the lowest bit of the last byte keeps algorithm and length but makes the digest differ
// from ownFingerprint's.
sdp::Fingerprint wrongFingerprint() {
  auto f = ownFingerprint();
  f.digest.back() ^= 0x01;
  return f;
}

// Carries datagrams between two endpoints on its own thread (so no side is
// re-entered from its own send) and drops chosen handshake datagrams by their
// index in each direction. Application data (content type 23) is never
// dropped: DTLS does not retransmit it.
class LossyPipe {
 public:
  // thread_ is the last member declared, so everything run() uses is built before the thread
  // starts. The first set is indexed by direction 0 (toward the server), the second by direction
  // 1.
  LossyPipe(std::set<int> dropToServer, std::set<int> dropToClient)
      : drop_{std::move(dropToServer), std::move(dropToClient)}, thread_([this] { run(); }) {}
  ~LossyPipe() { stop(); }

  // Until connect, ends_ holds nulls and run() discards what it pops.
  void connect(DtlsTransport* client, DtlsTransport* server) {
    std::lock_guard lock(mu_);
    ends_[0] = server;  // direction 0 goes to the server
    ends_[1] = client;
  }
  // dir 0: client to server, 1: server to client.
  void push(int dir, std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu_);
    // Indexes count every datagram pushed in one direction, dropped or not: {0, 1} toward the
    // server means the client hello and its first retransmission.
    const int index = count_[dir]++;
    // dropped_ lets a test confirm that each chosen index really occurred.
    if (!d.empty() && d[0] != 23 && drop_[dir].contains(index)) {
      ++dropped_;
      return;
    }
    queue_.push_back({dir, {d.begin(), d.end()}});
    cv_.notify_all();
  }
  // A second call finds the thread joined and returns; items still queued are not delivered, since
  // run() checks stopped_ first.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Returns once everything pushed so far has been handed over.
  void waitIdle() {
    std::unique_lock lock(mu_);
    // busy_ covers the datagram already popped but still being received. A timeout after hangGuard
    // returns quietly and leaves the failure to later assertions.
    idle_.wait_for(lock, testing::hangGuard, [&] { return queue_.empty() && !busy_; });
  }
  int dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  // Delivers one datagram at a time, in push order. The lock is released around receive() so the
  // receiving transport can push its reply into this pipe without deadlocking on mu_.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      auto item = std::move(queue_.front());
      queue_.pop_front();
      DtlsTransport* to = ends_[item.first];
      // Set before unlocking, so waitIdle does not see an empty queue while a datagram is still
      // being handed over.
      busy_ = true;
      lock.unlock();
      if (to) to->receive(item.second);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::set<int> drop_[2];
  int count_[2] = {0, 0};
  int dropped_ = 0;
  DtlsTransport* ends_[2] = {nullptr, nullptr};
  std::deque<std::pair<int, std::vector<std::uint8_t>>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

struct Endpoint {
  Recorder<DtlsState> states;
  Recorder<std::string> data;
  std::unique_ptr<DtlsTransport> dtls;

  void make(DtlsRole role, sdp::Fingerprint expect, LossyPipe& pipe) {
    DtlsOptions o;
    o.role = role;
    o.remoteFingerprints = {std::move(expect)};
    const int dir = role == DtlsRole::client ? 0 : 1;
    o.sendDatagram = [&pipe, dir](std::span<const std::uint8_t> d) { pipe.push(dir, d); };
    // The callbacks capture this and the pipe by reference, so both must outlive the transport.
    o.onState = [this](DtlsState s) { states.add(s); };
    o.onData = [this](std::span<const std::uint8_t> d) { data.add(text(d)); };
    auto t = DtlsTransport::create(std::move(o));
    // A fatal assertion here returns from make only, leaving dtls null.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    dtls = std::move(*t);
  }
};

// Settled means the last recorded state is connected or failed; states in between keep waitUntil
// waiting.
bool settled(const std::vector<DtlsState>& xs) {
  return !xs.empty() && (xs.back() == DtlsState::connected || xs.back() == DtlsState::failed);
}

// A client and a server joined by a pipe. The pipe stops delivering before
// the endpoints go, however a test ends: a late datagram must never reach
// an endpoint that is gone.
struct PipedPair {
  PipedPair(std::set<int> dropToServer, std::set<int> dropToClient)
      : pipe(std::move(dropToServer), std::move(dropToClient)) {
    client.make(DtlsRole::client, ownFingerprint(), pipe);
    server.make(DtlsRole::server, ownFingerprint(), pipe);
    pipe.connect(client.dtls.get(), server.dtls.get());
  }
  // Members die as server, client, then pipe, so the pipe thread is joined here first. Otherwise
  // it could call receive() on a destroyed transport.
  ~PipedPair() { pipe.stop(); }

  LossyPipe pipe;
  Endpoint client, server;
};

TEST(DtlsIdentity, OneCertificatePerProcess) {
  // Four threads ask for the identity at once, and each must see the same fingerprint.
  std::vector<DtlsIdentity> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] { s = localDtlsIdentity().value(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.fingerprint, seen[0].fingerprint);
  const auto& id = seen[0];
  EXPECT_EQ(id.fingerprint.algorithm, "sha-256");
  ASSERT_EQ(id.fingerprint.digest.size(), 32u);
  // "sha-256 " is 8 characters, then 32 bytes as two hex digits each with a separator between
  // them: 8 + 32·3 − 1 = 103.
  ASSERT_EQ(id.fingerprintText.size(), 8u + 32 * 3 - 1);
  EXPECT_TRUE(id.fingerprintText.starts_with("sha-256 "));
  EXPECT_EQ(id.fingerprintText.substr(8), sdp::formatFingerprint(id.fingerprint));
}

// Loss in the handshake is repaired by retransmission, whichever flight it hits.
TEST(DtlsTransport, HandshakeOverLossyPipeAgreesOnSrtpAndCarriesData) {
  const struct {
    const char* name;
    std::set<int> dropToServer, dropToClient;
  } cases[] = {
      // Each flight leaves as one datagram; a retransmitted one as several.
      {"no loss", {}, {}},
      {"client hello", {0}, {}},
      {"client hello and its retransmission", {0, 1}, {}},
      {"server's first flight", {}, {0}},
      {"client's second flight", {1}, {}},
      {"server's last flight, after it is connected", {}, {1}},
      {"both ways", {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipedPair pair(c.dropToServer, c.dropToClient);
    auto& [pipe, client, server] = pair;
    ASSERT_TRUE(server.dtls->start().has_value());
    ASSERT_TRUE(client.dtls->start().has_value());

    ASSERT_TRUE(client.states.waitUntil(settled));
    ASSERT_TRUE(server.states.waitUntil(settled));
    ASSERT_EQ(client.dtls->state(), DtlsState::connected) << client.dtls->error().text();
    ASSERT_EQ(server.dtls->state(), DtlsState::connected) << server.dtls->error().text();
    // Equality shows every chosen index was reached: {0, 1} only counts 2 if the client hello was
    // retransmitted.
    EXPECT_EQ(pipe.dropped(), static_cast<int>(c.dropToServer.size() + c.dropToClient.size()));

    auto ck = client.dtls->srtpKeys();
    auto sk = server.dtls->srtpKeys();
    ASSERT_TRUE(ck && sk);
    // The GCM profile uses 16-byte keys and 12-byte salts. Both sides must derive the same four
    // values, with different keys per direction.
    EXPECT_EQ(ck->profile, SrtpProfile::aeadAes128Gcm);
    EXPECT_EQ(sk->profile, ck->profile);
    EXPECT_EQ(ck->clientKey.size(), 16u);
    EXPECT_EQ(ck->clientSalt.size(), 12u);
    EXPECT_EQ(ck->clientKey, sk->clientKey);
    EXPECT_EQ(ck->serverKey, sk->serverKey);
    EXPECT_EQ(ck->clientSalt, sk->clientSalt);
    EXPECT_EQ(ck->serverSalt, sk->serverSalt);
    EXPECT_NE(ck->clientKey, ck->serverKey);

    // The pipe does not drop application data, so all five messages must arrive each way.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(client.dtls->send(bytes("up " + std::to_string(i))).has_value());
      ASSERT_TRUE(server.dtls->send(bytes("down " + std::to_string(i))).has_value());
    }
    auto five = [](const std::vector<std::string>& xs) { return xs.size() >= 5; };
    ASSERT_TRUE(server.data.waitUntil(five));
    ASSERT_TRUE(client.data.waitUntil(five));
    EXPECT_EQ(server.data.items(), (std::vector<std::string>{"up 0", "up 1", "up 2", "up 3", "up 4"}));
    EXPECT_EQ(client.data.items().back(), "down 4");

    // close_notify reaches the peer, which reports closed.
    client.dtls->close();
    EXPECT_EQ(client.dtls->state(), DtlsState::closed);
    EXPECT_FALSE(client.dtls->send(bytes("late")).has_value());
    ASSERT_TRUE(server.states.waitFor(DtlsState::closed));
    EXPECT_FALSE(client.states.contains(DtlsState::closed));  // close() does not report
    pipe.stop();
  }
}

// An RTP packet with this sequence number and a recognisable payload.
std::vector<std::uint8_t> rtpPacket(std::uint16_t seq) {
  // A 12-byte RTP header with the sequence number big-endian in bytes 2–3, then 100 payload bytes
  // that shift with seq: 112 bytes in all.
  std::vector<std::uint8_t> p = {0x80, 0xe6, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0x10, 0, 0xca, 0xfe, 0xba, 0xbe};
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<std::uint8_t>(i + seq));
  return p;
}

// Each session works both ways: RTP goes from sender to receiver, RTCP back from receiver to
// sender. The checks cover a round trip, a refused replay and a refused tampered packet.
void roundTrips(SrtpSession& sender, SrtpSession& receiver) {
  const auto rtp = rtpPacket(7);
  auto sent = sender.protectRtp(rtp);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_NE(*sent, rtp);
  auto got = receiver.unprotectRtp(*sent);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rtp);
  EXPECT_FALSE(receiver.unprotectRtp(*sent)) << "a replayed packet is refused";
  // A retransmission of the same packet is protected again and accepted
  // by a receiver that has not seen it.
  EXPECT_TRUE(sender.protectRtp(rtp));

  auto tampered = sender.protectRtp(rtpPacket(8));
  ASSERT_TRUE(tampered);
  (*tampered)[20] ^= 1;
  // Byte 20 lies past the 12-byte header in the protected payload, so one flipped bit there must
  // fail authentication.
  EXPECT_FALSE(receiver.unprotectRtp(*tampered));

  const std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe};
  auto rtcp = receiver.protectRtcp(pli);
  ASSERT_TRUE(rtcp) << rtcp.error().text();
  auto back = sender.unprotectRtcp(*rtcp);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, pli);
}

TEST(Srtp, KeysFromAHandshakeProtectEachWay) {
  PipedPair pair({}, {});
  auto& [pipe, client, server] = pair;
  ASSERT_TRUE(server.dtls->start().has_value());
  ASSERT_TRUE(client.dtls->start().has_value());
  ASSERT_TRUE(client.states.waitUntil(settled));
  ASSERT_TRUE(server.states.waitUntil(settled));
  auto ck = client.dtls->srtpKeys();
  auto sk = server.dtls->srtpKeys();
  ASSERT_TRUE(ck && sk);

  // The second argument picks the client side: up uses the client's keys, down the server's.
  auto up = SrtpSession::create(*ck, true);
  auto down = SrtpSession::create(*sk, false);
  ASSERT_TRUE(up && down);
  {
    SCOPED_TRACE("client to server");
    roundTrips(**up, **down);
  }
  {
    SCOPED_TRACE("server to client");
    // Fresh sessions, so the second round's sequence numbers 7 and 8 meet no replay history from
    // the first.
    auto up2 = SrtpSession::create(*ck, true);
    auto down2 = SrtpSession::create(*sk, false);
    roundTrips(**down2, **up2);
  }
  // Both sides keyed as the client: each checks with a key the other did not use.
  auto confused = SrtpSession::create(*sk, true);
  auto sent = (*up)->protectRtp(rtpPacket(9));
  ASSERT_TRUE(sent);
  // The client-keyed receiver expects the server's key, so a packet protected with the client's
  // key is refused.
  EXPECT_FALSE((*confused)->unprotectRtp(*sent));
}

// The counter-mode profile takes 16-byte keys and 14-byte salts; create refuses a 12-byte salt
// with it.
TEST(Srtp, TheCounterModeProfileAndKeyLengths) {
  SrtpKeys keys;
  keys.profile = SrtpProfile::aes128CmSha1_80;
  keys.clientKey.assign(16, 1);
  keys.clientSalt.assign(14, 2);
  keys.serverKey.assign(16, 3);
  keys.serverSalt.assign(14, 4);
  auto a = SrtpSession::create(keys, true);
  auto b = SrtpSession::create(keys, false);
  ASSERT_TRUE(a && b);
  roundTrips(**a, **b);

  keys.clientSalt.assign(12, 2);  // a GCM salt with the counter-mode profile
  EXPECT_FALSE(SrtpSession::create(keys, true));
}

TEST(DtlsTransport, FingerprintMismatchFailsTheHandshake) {
  // Each side in turn expects a wrong fingerprint while the other expects the right one.
  for (DtlsRole checker : {DtlsRole::client, DtlsRole::server}) {
    SCOPED_TRACE(checker == DtlsRole::client ? "client checks" : "server checks");
    LossyPipe pipe({}, {});
    Endpoint client, server;
    client.make(DtlsRole::client, checker == DtlsRole::client ? wrongFingerprint() : ownFingerprint(), pipe);
    server.make(DtlsRole::server, checker == DtlsRole::server ? wrongFingerprint() : ownFingerprint(), pipe);
    pipe.connect(client.dtls.get(), server.dtls.get());
    ASSERT_TRUE(server.dtls->start().has_value());
    ASSERT_TRUE(client.dtls->start().has_value());

    Endpoint& strict = checker == DtlsRole::client ? client : server;
    Endpoint& other = checker == DtlsRole::client ? server : client;
    // The checking side fails with a fingerprint error, never reports connected, exports no keys
    // and refuses to send.
    ASSERT_TRUE(strict.states.waitFor(DtlsState::failed));
    EXPECT_EQ(strict.dtls->error().text(), "peer certificate does not match the fingerprint");
    EXPECT_FALSE(strict.states.contains(DtlsState::connected));
    EXPECT_FALSE(strict.dtls->srtpKeys().has_value());
    EXPECT_FALSE(strict.dtls->send(bytes("secret")).has_value());
    // The alert ends the other side's handshake too.
    ASSERT_TRUE(other.states.waitFor(DtlsState::failed));
    EXPECT_TRUE(other.data.items().empty());
    pipe.stop();
  }
}

// create refuses options with no remote fingerprint, and with only an md5 one.
TEST(DtlsTransport, CreateNeedsAUsableRemoteFingerprint) {
  DtlsOptions none;
  EXPECT_FALSE(DtlsTransport::create(none).has_value());
  DtlsOptions unsupported;
  unsupported.remoteFingerprints = {{"md5", std::vector<std::uint8_t>(16, 1)}};
  EXPECT_FALSE(DtlsTransport::create(unsupported).has_value());
}

TEST(DtlsTransport, DatagramsBeforeStartAreKeptAndSendWaitsForHandshake) {
  LossyPipe pipe({}, {});
  Endpoint client, server;
  client.make(DtlsRole::client, ownFingerprint(), pipe);
  server.make(DtlsRole::server, ownFingerprint(), pipe);
  EXPECT_FALSE(client.dtls->send(bytes("early")).has_value());
  pipe.connect(client.dtls.get(), server.dtls.get());
  ASSERT_TRUE(client.dtls->start().has_value());  // the server has not started yet
  ASSERT_TRUE(client.states.waitFor(DtlsState::connecting));
  pipe.waitIdle();  // the hello sits in the server, unprocessed
  // An unstarted server keeps the hello unanswered; start() then processes it and both sides
  // connect.
  EXPECT_EQ(server.dtls->state(), DtlsState::new_);
  ASSERT_TRUE(server.dtls->start().has_value());
  ASSERT_TRUE(server.states.waitUntil(settled));
  ASSERT_TRUE(client.states.waitUntil(settled));
  EXPECT_EQ(client.dtls->state(), DtlsState::connected);
  EXPECT_EQ(server.dtls->state(), DtlsState::connected);
  pipe.stop();
}

// A DTLS server of plain OpenSSL on memory buffers, which a test can make do
// what ours never would: ask for a renegotiation once connected.
class PlainServer {
 public:
  // A self-signed P-256 certificate valid for an hour (version 2 here means v3). Its SHA-256
  // digest is the fingerprint the client is told to expect.
  PlainServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    fingerprint = {"sha-256", std::vector<std::uint8_t>(md, md + len)};

    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to cert and key, so these can be freed now.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // With -1, an empty input BIO reads as "retry" rather than end of file, so the server waits
    // for the next datagram instead of failing.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    // A memory BIO cannot report a path MTU, so the query is off and a link MTU of 1200 is set
    // directly.
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl_, 1200);
    SSL_set_accept_state(ssl_);
  }
  ~PlainServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // One datagram in; what the server answers, as one datagram (or none).
  std::vector<std::uint8_t> take(std::span<const std::uint8_t> datagram) {
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    step();
    return drain();
  }
  bool connected() const { return SSL_is_init_finished(ssl_) == 1; }
  // SSL_renegotiate only schedules it; step()'s SSL_do_handshake on the connected session writes
  // the request.
  std::vector<std::uint8_t> renegotiate() {
    SSL_renegotiate(ssl_);
    step();
    return drain();
  }

  sdp::Fingerprint fingerprint;

 private:
  // Before the handshake ends, this drives it. Afterwards it reads any incoming records,
  // discarding their content, then lets a pending renegotiation go on. Errors are ignored and the
  // thread's OpenSSL error queue is cleared so they do not affect later calls.
  void step() {
    if (!connected()) {
      SSL_do_handshake(ssl_);
    } else {
      std::uint8_t buf[2048];
      SSL_read(ssl_, buf, sizeof buf);
      SSL_do_handshake(ssl_);
    }
    ERR_clear_error();
  }
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

// A renegotiation would bring a second handshake, with new keys and a new
// certificate, into a connection whose peer was checked once: our side
// refuses with an alert rather than answer with a hello.
TEST(DtlsTransport, ARenegotiationIsRefused) {
  // The client's datagrams are queued under mu, and the test hands them to the server itself on
  // this thread.
  PlainServer server;
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> fromClient;
  Recorder<DtlsState> states;
  DtlsOptions o;
  o.role = DtlsRole::client;
  o.remoteFingerprints = {server.fingerprint};
  o.sendDatagram = [&](std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    fromClient.emplace_back(d.begin(), d.end());
  };
  o.onState = [&](DtlsState st) { states.add(st); };
  auto client = DtlsTransport::create(std::move(o));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto next = [&]() -> std::optional<std::vector<std::uint8_t>> {
    std::lock_guard lock(mu);
    if (fromClient.empty()) return std::nullopt;
    auto d = std::move(fromClient.front());
    fromClient.pop_front();
    return d;
  };

  ASSERT_TRUE((*client)->start().has_value());
  // Up to 20 rounds: each waits for client output (or connection), feeds every queued datagram to
  // the server and passes each answer straight back.
  for (int round = 0; round < 20 && ((*client)->state() != DtlsState::connected || !server.connected()); ++round) {
    ASSERT_TRUE(quillmar::testing::eventually([&] {
      std::lock_guard lock(mu);
      return !fromClient.empty() || (*client)->state() == DtlsState::connected;
    }));
    while (auto d = next()) {
      auto answer = server.take(*d);
      if (!answer.empty()) (*client)->receive(answer);
    }
  }
  ASSERT_EQ((*client)->state(), DtlsState::connected);
  ASSERT_TRUE(server.connected());
  // Discarded so the next datagram taken is the client's reply to the hello.
  while (next()) {
  }

  auto hello = server.renegotiate();
  ASSERT_FALSE(hello.empty());
  (*client)->receive(hello);
  ASSERT_TRUE(quillmar::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !fromClient.empty();
  }));
  // The reply must be an alert record, not a handshake record that would take up the
  // renegotiation.
  auto answer = *next();
  ASSERT_FALSE(answer.empty());
  constexpr std::uint8_t alert = 21, handshake = 22;
  EXPECT_EQ(answer[0], alert) << "the client answered with content type " << int(answer[0]);
  EXPECT_NE(answer[0], handshake);
}

}  // namespace
}  // namespace quillmar::rtc
