#pragma once
// SRTP and SRTCP (RFC 3711) on libsrtp2, keyed from the DTLS handshake
// (RFC 5764): what we send is protected with our side's key, what we receive
// is checked with the peer's.
//
// Threading: one session may be used from several threads; each call takes
// the session's lock for the length of one packet.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/dtls.h"

namespace quillmar::rtc {

class SrtpSession {
 public:
  // `localIsClient`: we were the DTLS client, so we send with the client's key.
  static base::Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys, bool localIsClient);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // A packet may be protected again with the same sequence number (a
  // retransmission); its payload must then be the same.
  base::Result<std::vector<std::uint8_t>> protectRtp(std::span<const std::uint8_t> packet);
  base::Result<std::vector<std::uint8_t>> protectRtcp(std::span<const std::uint8_t> packet);
  base::Result<std::vector<std::uint8_t>> unprotectRtp(std::span<const std::uint8_t> packet);
  base::Result<std::vector<std::uint8_t>> unprotectRtcp(std::span<const std::uint8_t> packet);

  struct Contexts;

 private:
  explicit SrtpSession(std::unique_ptr<Contexts> c);
  std::mutex mu_;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace quillmar::rtc
