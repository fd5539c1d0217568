#pragma once
// DTLS 1.2 over any datagram transport (in practice the ICE component), with
// DTLS-SRTP key export. OpenSSL does the protocol through memory buffers; we
// move datagrams in and out.
//
// Threading: every method may be called from any thread. Callbacks are never
// called with the transport's lock held, so they may call back in. They run
// on the thread that fed the datagram (receive), sent the data (send), or the
// timer thread (retransmissions), and must not block. After close() returns
// no callback starts or is still running (except the one close() was called
// from).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/sdp.h"

namespace quillmar::rtc {

// Our certificate: one ECDSA P-256 key and self-signed certificate per
// process, made on first use.
struct DtlsIdentity {
  sdp::Fingerprint fingerprint;  // sha-256 of the DER certificate
  std::string fingerprintText;   // "sha-256 AB:CD:..." as a=fingerprint carries it
};
base::Result<DtlsIdentity> localDtlsIdentity();

// The answerer to an actpass offer is active, which makes it the client.
enum class DtlsRole { client, server };

enum class DtlsState { new_, connecting, connected, failed, closed };
const char* toString(DtlsState s);

enum class SrtpProfile { aes128CmSha1_80, aeadAes128Gcm };
const char* toString(SrtpProfile p);

// Exported with the label "EXTRACTOR-dtls_srtp" (RFC 5764 section 4.2).
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128CmSha1_80;
  std::vector<std::uint8_t> clientKey, clientSalt;
  std::vector<std::uint8_t> serverKey, serverSalt;
};

struct DtlsOptions {
  DtlsRole role = DtlsRole::client;
  // The peer's certificate must match one of these (from its description).
  std::vector<sdp::Fingerprint> remoteFingerprints;
  // One datagram out; must not block. Each call carries whole records.
  std::function<void(std::span<const std::uint8_t>)> sendDatagram;
  std::function<void(DtlsState)> onState;
  // Decrypted application data, one record's worth per call.
  std::function<void(std::span<const std::uint8_t>)> onData;
};

class DtlsTransport {
 public:
  static base::Result<std::unique_ptr<DtlsTransport>> create(DtlsOptions options);
  ~DtlsTransport();  // close()
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (a client sends its hello). Datagrams received
  // before start() are kept by the transport's buffer, not lost.
  base::Result<void> start();
  // One datagram from the network.
  void receive(std::span<const std::uint8_t> datagram);
  // Encrypts one message as one record; only while connected.
  base::Result<void> send(std::span<const std::uint8_t> data);

  DtlsState state() const;
  // Why the transport failed; empty text otherwise.
  base::Error error() const;
  // After connected: the negotiated profile and its keys, if SRTP was agreed.
  std::optional<SrtpKeys> srtpKeys() const;

  // Sends close_notify if connected, stops retransmissions; idempotent. Does
  // not call onState.
  void close();

  struct Impl;

 private:
  explicit DtlsTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::rtc
