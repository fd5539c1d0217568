#include "relay/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "base/base64url.h"
#include "base/fatal.h"
#include "base/random.h"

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

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    base::fatal("sha-256 unavailable");
  return toHex(md.data(), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths of stored hashes are fixed and public, so only the bytes need care.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newToken() { return base::base64urlEncode(base::randomBytes(32)); }

std::string newHexID(std::size_t bytes) {
  auto raw = base::randomBytes(bytes);
  return toHex(raw.data(), raw.size());
}

bool isBase64url(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quillmar::relay
