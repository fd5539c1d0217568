/*
 * SrtpSession holds two libsrtp contexts. The outbound context is keyed with our side's key and
 * salt, and the inbound one with the peer's. create starts the library once, then builds the
 * outbound context and then the inbound one into a Contexts that owns them. Each protect or
 * unprotect call takes the session mutex and passes the packet through apply, which copies it into
 * a buffer with room for the SRTP trailer and runs the libsrtp transform.
 */
#include "rtc/srtp.h"

#include <srtp2/srtp.h>

#include <mutex>
#include <string>

namespace quillmar::rtc {

// Owns both contexts; if create fails after the outbound one was made, destroying this frees it,
// and a null one is skipped.
struct SrtpSession::Contexts {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  ~Contexts() {
    if (outbound) srtp_dealloc(outbound);
    if (inbound) srtp_dealloc(inbound);
  }
};

namespace {

base::Error srtpError(const char* what, srtp_err_status_t status) {
  return base::Error(std::string(what) + " (srtp error " + std::to_string(static_cast<int>(status)) + ")");
}

// A function-local static, so srtp_init runs once per process even with concurrent callers; a
// failed status is cached and reported by every later create.
srtp_err_status_t initOnce() {
  static const srtp_err_status_t status = srtp_init();
  return status;
}

// `client` picks whose key and salt to use, appended key then salt as libsrtp's master key; any
// profile other than AEAD AES-128-GCM falls to the AES-CM defaults, each with its own length
// check.
base::Result<srtp_t> makeContext(const SrtpKeys& keys, bool client, bool outbound) {
  const auto& key = client ? keys.clientKey : keys.serverKey;
  const auto& salt = client ? keys.clientSalt : keys.serverSalt;
  std::vector<unsigned char> master(key.begin(), key.end());
  master.insert(master.end(), salt.begin(), salt.end());

  srtp_policy_t policy{};
  if (keys.profile == SrtpProfile::aeadAes128Gcm) {
    if (master.size() != SRTP_AES_GCM_128_KEY_LEN_WSALT) return base::fail("srtp key has the wrong length");
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    if (master.size() != SRTP_AES_ICM_128_KEY_LEN_WSALT) return base::fail("srtp key has the wrong length");
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  // Any SSRC in this direction uses the one context, so no stream has to be declared in advance.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  // Room for a second of video out of order; retransmissions answer NACKs.
  policy.window_size = 1024;
  // Only the sender may protect a sequence number twice (retransmissions); the inbound context
  // still rejects replays.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t ctx = nullptr;
  if (auto s = srtp_create(&ctx, &policy); s != srtp_err_status_ok) return base::fail(srtpError("srtp setup failed", s));
  return ctx;
}

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

base::Result<std::vector<std::uint8_t>> apply(srtp_t ctx, Transform f, std::span<const std::uint8_t> packet,
                                               const char* what) {
  // Keeps packet plus trailer within 65535, so the length fits the int libsrtp takes.
  if (packet.size() > 65535 - SRTP_MAX_TRAILER_LEN) return base::fail("packet too large for srtp");
  std::vector<std::uint8_t> buffer(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::copy(packet.begin(), packet.end(), buffer.begin());
  int length = static_cast<int>(packet.size());
  // length is in and out: protect grows it by the tag, unprotect shrinks it, and the buffer is cut
  // to match.
  if (auto s = f(ctx, buffer.data(), &length); s != srtp_err_status_ok) return base::fail(srtpError(what, s));
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace

SrtpSession::SrtpSession(std::unique_ptr<Contexts> c) : contexts_(std::move(c)) {}
SrtpSession::~SrtpSession() = default;

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys, bool localIsClient) {
  if (auto s = initOnce(); s != srtp_err_status_ok) return base::fail(srtpError("srtp could not start", s));
  auto c = std::make_unique<Contexts>();
  auto out = makeContext(keys, localIsClient, true);
  if (!out) return base::fail(out.error());
  c->outbound = *out;
  // The inbound side takes the opposite role's key: with localIsClient true we send with clientKey
  // and check with serverKey.
  auto in = makeContext(keys, !localIsClient, false);
  if (!in) return base::fail(in.error());
  c->inbound = *in;
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(c)));
}

base::Result<std::vector<std::uint8_t>> SrtpSession::protectRtp(std::span<const std::uint8_t> packet) {
  // libsrtp contexts keep replay and rollover state that each transform changes, so the lock
  // covers the whole call.
  std::lock_guard lock(mu_);
  return apply(contexts_->outbound, srtp_protect, packet, "srtp protect failed");
}

base::Result<std::vector<std::uint8_t>> SrtpSession::protectRtcp(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  return apply(contexts_->outbound, srtp_protect_rtcp, packet, "srtcp protect failed");
}

base::Result<std::vector<std::uint8_t>> SrtpSession::unprotectRtp(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  return apply(contexts_->inbound, srtp_unprotect, packet, "srtp unprotect failed");
}

base::Result<std::vector<std::uint8_t>> SrtpSession::unprotectRtcp(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  return apply(contexts_->inbound, srtp_unprotect_rtcp, packet, "srtcp unprotect failed");
}

}  // namespace quillmar::rtc
