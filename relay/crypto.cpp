#include "relay/crypto.h"

#include <openssl/crypto.h>

#include "base/random.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace quillmar::relay {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string toHex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += hexDigits[p[i] >> 4];
    out += hexDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

// The hashes and tokens are the same the host derives, so they come from the
// host's own protocol code rather than a second implementation.
std::string sha256Hex(std::string_view text) { return protocol::digest(text); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths of stored hashes are fixed and public, so only the bytes need care.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newToken() { return protocol::token(); }

std::string newHexID(std::size_t bytes) {
  auto raw = base::randomBytes(bytes);
  return toHex(raw.data(), raw.size());
}

bool isBase64url(std::string_view text, std::size_t length) {
  return protocol::IDPattern{length, protocol::IDPattern::Alphabet::base64url}.matches(text);
}

bool isLowerHex(std::string_view text, std::size_t length) {
  return protocol::IDPattern{length, protocol::IDPattern::Alphabet::lowerHex}.matches(text);
}

}  // namespace quillmar::relay
