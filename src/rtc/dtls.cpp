/*
 * Runs DTLS 1.2 through OpenSSL with no socket: received datagrams are written into a memory read
 * BIO, and a custom write BIO collects every outgoing record into the Impl's outbox. All OpenSSL
 * work happens under the Impl mutex, mostly in pump(), which turns its results into queued events
 * (datagrams to send, state changes, decrypted data). drain() then delivers those events with the
 * lock released, one thread at a time. One self-signed P-256 certificate per process identifies
 * us, and a peer is accepted only if its leaf certificate matches a remote fingerprint. Datagrams
 * that arrive before start() are held and replayed by it.
 */
#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "base/timer.h"
#include "rtc/callback_gate.h"

namespace quillmar::rtc {

namespace {

constexpr int linkMtu = 1200;
// The largest plaintext of one TLS record: send() rejects anything bigger, and pump() reads into a
// stack buffer of this size.
constexpr std::size_t maxRecordPlaintext = 16384;
// Datagrams received before start() beyond this count are dropped.
constexpr std::size_t maxQueuedBeforeStart = 32;
// Peers on one network answer quickly; OpenSSL's one-second first timeout
// would make a single lost datagram cost a second.
constexpr unsigned initialTimeoutUs = 250'000;
// Caps the retransmission backoff: 250 ms, 500 ms, 1 s, 2 s, 4 s, then 4 s for every later retry.
constexpr unsigned maxTimeoutUs = 4'000'000;

// On success nothing frees these pointers, because the only instance lives in a function-local
// static for the whole process.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  DtlsIdentity identity;
};

// Formats the oldest queued OpenSSL error, then clears the rest of the queue so that a later call
// does not report a stale error.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

base::Result<Certificate> makeCertificate() {
  Certificate c;
  c.key = EVP_EC_gen("P-256");
  if (!c.key) return base::fail("dtls key generation failed: " + opensslError());
  c.cert = X509_new();
  BIGNUM* serial = BN_new();
  // Any step that fails short-circuits the rest. Version value 2 is the zero-based encoding of
  // X.509 v3, and the 63-bit random serial stays below 2^63.
  bool ok = c.cert && serial && X509_set_version(c.cert, 2) && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c.cert)) &&
            // A day back for peers whose clocks run behind.
            X509_gmtime_adj(X509_getm_notBefore(c.cert), -24 * 3600) &&
            X509_gmtime_adj(X509_getm_notAfter(c.cert), 365L * 24 * 3600) && X509_set_pubkey(c.cert, c.key);
  // The serial is freed on both paths; its value has already been copied into the certificate's
  // own serial field.
  BN_free(serial);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(c.cert);
    // Subject and issuer are the same name and the certificate is signed with its own key, which
    // makes it self-signed.
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmar"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(c.cert, name) && X509_sign(c.cert, c.key, EVP_sha256()) > 0;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The SHA-256 digest of the DER certificate (32 bytes) becomes our advertised fingerprint.
  ok = ok && X509_digest(c.cert, EVP_sha256(), md, &len);
  if (!ok) {
    auto err = opensslError();
    X509_free(c.cert);
    EVP_PKEY_free(c.key);
    return base::fail("dtls certificate could not be made: " + err);
  }
  c.identity.fingerprint.algorithm = "sha-256";
  c.identity.fingerprint.digest.assign(md, md + len);
  c.identity.fingerprintText = "sha-256 " + sdp::formatFingerprint(c.identity.fingerprint);
  return c;
}

// Made once and kept for the life of the process.
const base::Result<Certificate>& processCertificate() {
  // Static initialisation runs once and is thread-safe. A failure is cached as well, so every
  // later create() fails with the same error.
  static const base::Result<Certificate> cert = makeCertificate();
  return cert;
}

// Names are matched exactly, so "SHA-256" in capitals gives nullptr. Unknown algorithms are
// skipped both here in matching and by create()'s check.
const EVP_MD* digestFor(const std::string& algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

// Accepts the certificate on the first expected entry whose algorithm is known and whose digest
// equals the certificate's under that algorithm. The length check keeps a 32-byte digest from
// being compared with a 48-byte entry. An empty list gives false.
bool fingerprintMatches(X509* cert, const std::vector<sdp::Fingerprint>& expected) {
  for (const auto& f : expected) {
    const EVP_MD* md = digestFor(f.algorithm);
    if (!md) continue;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, md, out, &len)) continue;
    if (len == f.digest.size() && std::equal(out, out + len, f.digest.begin())) return true;
  }
  return false;
}

// OpenSSL passes 0 when it first arms the timer; each later retry doubles the previous value up to
// the cap.
unsigned timerCallback(SSL*, unsigned previousUs) {
  if (previousUs == 0) return initialTimeoutUs;
  return std::min(previousUs * 2, maxTimeoutUs);
}

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// Each BIO_write is one DTLS record (or a flight's records OpenSSL packed
// together); sending it as one datagram keeps record boundaries.
int outboxWrite(BIO* b, const char* data, int len) {
  // The data pointer is the Impl's outbox, attached in create(). OpenSSL writes only inside calls
  // made under mu, so appending here needs no lock of its own.
  auto* out = static_cast<Datagrams*>(BIO_get_data(b));
  if (!out || len < 0) return -1;
  out->emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

// Flush succeeds as a no-op, since every write is already stored. The MTU query answers linkMtu,
// and every other control returns 0 (unsupported).
long outboxCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return linkMtu;
    default: return 0;
  }
}

// Marks the BIO initialised so that OpenSSL will write to it; the outbox is attached afterwards.
int outboxCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* outboxMethod() {
  // Built once, with thread-safe static initialisation, and shared by every transport.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmar datagram out");
    BIO_meth_set_write(m, &outboxWrite);
    BIO_meth_set_ctrl(m, &outboxCtrl);
    BIO_meth_set_create(m, &outboxCreate);
    return m;
  }();
  return method;
}

}  // namespace

const char* toString(DtlsState s) {
  switch (s) {
    case DtlsState::new_: return "new";
    case DtlsState::connecting: return "connecting";
    case DtlsState::connected: return "connected";
    case DtlsState::failed: return "failed";
    case DtlsState::closed: return "closed";
  }
  return "unknown";
}

const char* toString(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::aeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

base::Result<DtlsIdentity> localDtlsIdentity() {
  const auto& c = processCertificate();
  if (!c) return base::fail(c.error());
  return c->identity;
}

// Shared ownership lets the retransmission timer hold only a weak reference.
struct DtlsTransport::Impl : std::enable_shared_from_this<DtlsTransport::Impl> {
  DtlsOptions options;
  CallbackGate gate;

  // Guards the SSL objects and every field below, including events and draining; it is mutable so
  // the const getters can lock it.
  mutable std::mutex mu;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Kept so that receive() and start() can feed it; SSL_set_bio handed ownership to ssl.
  BIO* rbio = nullptr;  // owned by ssl
  Datagrams outbox;     // filled by the write BIO under mu
  DtlsState state = DtlsState::new_;
  bool userClosed = false;
  // Set by verify() so that the failed handshake is reported as a fingerprint mismatch rather than
  // as a generic OpenSSL error.
  bool mismatch = false;
  base::Error error;
  std::optional<SrtpKeys> keys;
  Datagrams early;  // received before start()
  base::TimerPtr timer;

  // Callbacks wait here in the order they happened. One thread at a time
  // delivers them, so states never arrive out of order even when receive(),
  // send() and the timer run on different threads; a callback that calls back
  // in only adds to the queue.
  struct Event {
    enum Kind { datagram, state, data } kind;
    DtlsState st = DtlsState::new_;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Event> events;
  bool draining = false;

  // SSL_free also frees both BIOs.
  ~Impl() {
    if (timer) timer->stop();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Called during SSL_do_handshake, so under mu. OpenSSL's own verdict is ignored: for a
  // self-signed leaf, only the fingerprint decides.
  static int verify(int, X509_STORE_CTX* store) {
    // Self-signed peers: only the leaf's fingerprint decides.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // Finds this Impl through the app data that create() attached.
    auto* self = static_cast<Impl*>(SSL_get_app_data(s));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert && fingerprintMatches(cert, self->options.remoteFingerprints)) return 1;
    self->mismatch = true;
    return 0;
  }

  // Setting the same state again queues nothing, so onState fires once per change.
  void setState(DtlsState s) {
    if (state == s) return;
    state = s;
    events.push_back({Event::state, s, {}});
  }

  void takeOutbox() {
    for (auto& d : outbox) events.push_back({Event::datagram, DtlsState::new_, std::move(d)});
    outbox.clear();
  }

  // The first failure wins: later errors, or a failure after close, leave the stored error and
  // state untouched.
  void failWith(base::Error e) {
    if (state == DtlsState::failed || state == DtlsState::closed) return;
    error = std::move(e);
    if (timer) timer->stop();
    setState(DtlsState::failed);
  }

  // Checks the fingerprint again on the final peer certificate. A negotiated but unknown SRTP
  // profile still connects, just without keys.
  void handshakeDone() {
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer || !fingerprintMatches(peer, options.remoteFingerprints)) {
      failWith(base::Error("peer certificate does not match the fingerprint"));
      return;
    }
    if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
      SrtpKeys k;
      // AES-128 keys are 16 bytes; the salt is 14 bytes for CM_SHA1_80 and 12 for GCM. So
      // 2*(16+14)=60 or 2*(16+12)=56 bytes are exported.
      std::size_t keyLen = 16, saltLen = 14;
      bool known = true;
      if (p->id == SRTP_AES128_CM_SHA1_80) {
        k.profile = SrtpProfile::aes128CmSha1_80;
      } else if (p->id == SRTP_AEAD_AES_128_GCM) {
        k.profile = SrtpProfile::aeadAes128Gcm;
        saltLen = 12;
      } else {
        known = false;
      }
      if (known) {
        std::vector<std::uint8_t> m(2 * (keyLen + saltLen));
        static constexpr char label[] = "EXTRACTOR-dtls_srtp";
        // sizeof label - 1 drops the terminating NUL; no context value is used.
        if (SSL_export_keying_material(ssl, m.data(), m.size(), label, sizeof label - 1, nullptr, 0, 0) != 1) {
          failWith(base::Error("dtls-srtp key export failed"));
          return;
        }
        // client key | server key | client salt | server salt
        auto at = m.begin();
        // For CM_SHA1_80 this is client key 0–15, server key 16–31, client salt 32–45 and server
        // salt 46–59.
        k.clientKey.assign(at, at + keyLen);
        k.serverKey.assign(at + keyLen, at + 2 * keyLen);
        k.clientSalt.assign(at + 2 * keyLen, at + 2 * keyLen + saltLen);
        k.serverSalt.assign(at + 2 * keyLen + saltLen, m.end());
        keys = std::move(k);
      }
    }
    setState(DtlsState::connected);
  }

  // Runs OpenSSL on what is buffered; under mu.
  void pump() {
    // If this step completes the handshake, the read loop below runs in the same call and picks up
    // application records that were already buffered.
    if (state == DtlsState::connecting) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        handshakeDone();
      } else {
        int e = SSL_get_error(ssl, r);
        // WANT_READ or WANT_WRITE only means that more datagrams are needed; any other result is
        // fatal.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          if (mismatch) {
            failWith(base::Error("peer certificate does not match the fingerprint"));
          } else {
            failWith(base::Error("dtls handshake failed: " + opensslError()));
          }
        }
      }
    }
    if (state == DtlsState::connected) {
      std::uint8_t buf[maxRecordPlaintext];
      // Drains every record that can be decrypted from the buffered input, queuing one data event
      // per record.
      for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          events.push_back({Event::data, DtlsState::new_, {buf, buf + n}});
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        // SSL_ERROR_ZERO_RETURN means the peer sent close_notify.
        if (e == SSL_ERROR_ZERO_RETURN) {
          SSL_shutdown(ssl);  // answer the peer's close_notify
          if (timer) timer->stop();
          setState(DtlsState::closed);
        } else {
          failWith(base::Error("dtls read failed: " + opensslError()));
        }
        break;
      }
    }
    // Runs after the outcome is known. Failed or closed states skip arming, and the outbox
    // datagrams are queued after any state events from this pump.
    armTimer();
    takeOutbox();
  }

  void armTimer() {
    if (state != DtlsState::connecting && state != DtlsState::connected) return;
    timeval tv{};
    // A return of 1 means a retransmission timer is running; otherwise no retry is pending and our
    // timer is stopped.
    if (DTLSv1_get_timeout(ssl, &tv) != 1) {
      if (timer) timer->stop();
      return;
    }
    auto d = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    if (timer) {
      timer->reset(d);
    } else {
      // The weak reference means a pending timer keeps nothing alive; once the Impl is gone the
      // callback does nothing.
      std::weak_ptr<Impl> weak = weak_from_this();
      timer = base::afterFunc(d, [weak] {
        if (auto self = weak.lock()) self->onTimer();
      });
    }
  }

  void onTimer() {
    {
      std::lock_guard lock(mu);
      if (state != DtlsState::connecting && state != DtlsState::connected) return;
      ERR_clear_error();
      // DTLSv1_handle_timeout retransmits the last flight into the outbox; a negative result is
      // treated as the handshake timing out.
      if (DTLSv1_handle_timeout(ssl) < 0) failWith(base::Error("dtls handshake timed out"));
      pump();
    }
    drain();
    // This runs on the shared timer thread, which outlives every transport:
    // give back OpenSSL's per-thread state rather than hold it until exit.
    OPENSSL_thread_stop();
  }

  // A second caller, on another thread or re-entering from a callback, returns at once. The
  // running loop re-checks the queue after each callback, so that caller's events are still
  // delivered, and in order.
  void drain() {
    std::unique_lock lock(mu);
    if (draining) return;
    draining = true;
    while (!events.empty()) {
      Event ev = std::move(events.front());
      events.pop_front();
      // The lock is released around each callback so that callbacks may call back in.
      lock.unlock();
      {
        CallbackGate::Scope scope(gate);
        // Once the gate is closed, events are still popped but no longer delivered.
        if (scope) {
          switch (ev.kind) {
            case Event::datagram:
              if (options.sendDatagram) options.sendDatagram(ev.bytes);
              break;
            case Event::state:
              if (options.onState) options.onState(ev.st);
              break;
            case Event::data:
              if (options.onData) options.onData(ev.bytes);
              break;
          }
        }
      }
      lock.lock();
    }
    draining = false;
  }
};

DtlsTransport::DtlsTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing here stops callbacks before the transport goes away, even if a timer callback briefly
// keeps the Impl alive.
DtlsTransport::~DtlsTransport() { close(); }

// Checks, in order: the local certificate, a non-empty fingerprint list, and at least one
// fingerprint with a supported algorithm.
base::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(DtlsOptions options) {
  const auto& cert = processCertificate();
  if (!cert) return base::fail(cert.error());
  if (options.remoteFingerprints.empty()) return base::fail("no remote fingerprint");
  if (std::none_of(options.remoteFingerprints.begin(), options.remoteFingerprints.end(),
                   [](const sdp::Fingerprint& f) { return digestFor(f.algorithm) != nullptr; }))
    return base::fail("no supported remote fingerprint");

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  ERR_clear_error();
  // Stored in the Impl before any check, so every early return frees it through ~Impl; the same
  // applies to ssl below.
  SSL_CTX* c = impl->ctx = SSL_CTX_new(DTLS_method());
  if (!c) return base::fail("dtls context failed: " + opensslError());
  // Browsers' certificates are ECDSA or RSA; ECDHE only.
  static constexpr char ciphers[] =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";
  // Pins the version to DTLS 1.2 only. SRTP profiles are offered GCM first.
  bool ok = SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) && SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) &&
            SSL_CTX_use_certificate(c, cert->cert) == 1 && SSL_CTX_use_PrivateKey(c, cert->key) == 1 &&
            SSL_CTX_set_cipher_list(c, ciphers) == 1 &&
            // Returns 0 on success.
            SSL_CTX_set_tlsext_use_srtp(c, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
  if (!ok) return base::fail("dtls context setup failed: " + opensslError());
  // NO_QUERY_MTU makes OpenSSL use the MTU set by SSL_set_mtu rather than probe for one. Session
  // tickets and renegotiation are turned off.
  SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);
  SSL_CTX_set_read_ahead(c, 1);

  SSL* s = impl->ssl = SSL_new(c);
  if (!s) return base::fail("dtls session failed: " + opensslError());
  SSL_set_app_data(s, impl.get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(outboxMethod());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return base::fail("dtls buffers failed");
  }
  // An empty read BIO then reports "retry" instead of EOF, so OpenSSL answers WANT_READ while it
  // waits for the next datagram.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_data(wbio, &impl->outbox);
  // From here the SSL owns both BIOs.
  SSL_set_bio(s, rbio, wbio);
  impl->rbio = rbio;
  SSL_set_mtu(s, linkMtu);
  DTLS_set_timer_cb(s, &timerCallback);
  // The client's first pump() produces its ClientHello; a server waits for the peer's.
  if (impl->options.role == DtlsRole::client) {
    SSL_set_connect_state(s);
  } else {
    SSL_set_accept_state(s);
  }
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

base::Result<void> DtlsTransport::start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->userClosed) return base::fail("dtls closed", base::ErrorKind::closed);
    // A repeated start() after the handshake has begun succeeds without doing anything.
    if (impl_->state != DtlsState::new_) return {};
    impl_->setState(DtlsState::connecting);
    // Early datagrams are replayed in arrival order before the first pump.
    for (const auto& d : impl_->early) BIO_write(impl_->rbio, d.data(), static_cast<int>(d.size()));
    impl_->early.clear();
    impl_->pump();
  }
  impl_->drain();
  return {};
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  // Empty datagrams are ignored; after failure or close every datagram is dropped.
  if (datagram.empty()) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->state == DtlsState::new_) {
      if (impl_->early.size() < maxQueuedBeforeStart) impl_->early.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    if (impl_->state != DtlsState::connecting && impl_->state != DtlsState::connected) return;
    BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size()));
    impl_->pump();
  }
  impl_->drain();
}

base::Result<void> DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (data.empty()) return base::fail("dtls message empty");
  if (data.size() > maxRecordPlaintext) return base::fail("dtls message too large");
  {
    std::lock_guard lock(impl_->mu);
    // SSL_write turns the data into one record in the outbox, which drain() then sends on the
    // calling thread.
    if (impl_->state != DtlsState::connected) return base::fail("dtls not connected");
    ERR_clear_error();
    int n = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return base::fail("dtls write failed: " + opensslError());
    impl_->takeOutbox();
  }
  impl_->drain();
  return {};
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

base::Error DtlsTransport::error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

std::optional<SrtpKeys> DtlsTransport::srtpKeys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys;
}

void DtlsTransport::close() {
  // If close() runs inside one of our callbacks, this drain returns at once because draining is
  // already set.
  impl_->drain();  // what happened before close still goes out first
  Datagrams out;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->userClosed) {
      impl_->userClosed = true;
      // Called from one of our callbacks, the drain above returned at once:
      // what the outer drain has not sent yet (say an SCTP abort) goes now.
      for (auto& ev : impl_->events) {
        if (ev.kind == Impl::Event::datagram) out.push_back(std::move(ev.bytes));
      }
      impl_->events.clear();
      if (impl_->state == DtlsState::connected) {
        ERR_clear_error();
        // Produces close_notify in the outbox; a transport that is still connecting gets no
        // close_notify.
        SSL_shutdown(impl_->ssl);
        for (auto& d : impl_->outbox) out.push_back(std::move(d));
        impl_->outbox.clear();
      }
      if (impl_->timer) impl_->timer->stop();
      // Set directly rather than through setState(), so onState is never called for this close.
      impl_->state = DtlsState::closed;
    }
  }
  // close_notify goes out even though the gate closes right after.
  if (impl_->options.sendDatagram && !impl_->gate.closed())
    for (const auto& d : out) impl_->options.sendDatagram(d);
  // Nothing is delivered after this, and events queued by a racing thread are cleared below.
  impl_->gate.close();
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

}  // namespace quillmar::rtc
