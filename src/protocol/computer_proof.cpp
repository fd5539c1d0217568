/*
 * Wraps OpenSSL's Ed25519 for this computer's identity. The 32-byte seed is turned into a private
 * key on each call, and that key yields the raw public key and base64url signatures. Verification
 * takes the key and signature either raw or in base64url. computerID hashes the public key, and
 * computerProofStatement builds the exact text that gets signed. Each failure path clears
 * OpenSSL's error queue so later calls do not inherit stale errors.
 */
#include "protocol/computer_proof.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <span>

#include "base/base64url.h"
#include "protocol/openssl_handles.h"

namespace quillmar::protocol {

namespace {

using detail::MdCtx;
using detail::Pkey;

// Pkey owns the key. A null result means OpenSSL rejected the seed, and every caller checks for
// that.
Pkey privateKey(const Ed25519Seed& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

base::Result<std::array<std::uint8_t, 32>> ed25519PublicKey(const Ed25519Seed& seed) {
  std::array<std::uint8_t, 32> out{};
  std::size_t n = out.size();
  auto key = privateKey(seed);
  // Fails unless OpenSSL writes exactly 32 bytes.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1 || n != out.size()) {
    ERR_clear_error();
    return base::fail("ed25519 public key failed");
  }
  return out;
}

base::Result<std::string> ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  auto key = privateKey(seed);
  // Null digest and one-shot EVP_DigestSign, as Ed25519 requires. Any result length other than 64
  // counts as failure.
  MdCtx md(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t n = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      n != sig.size()) {
    ERR_clear_error();
    return base::fail("ed25519 signing failed");
  }
  return base::base64urlEncode(std::span<const std::uint8_t>(sig));
}

bool ed25519VerifyBytes(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                        std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtx md(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest, no context string.
  const bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool ed25519Verify(std::string_view publicKey, std::string_view signature, std::string_view message) {
  auto pub = base::base64urlDecode(publicKey);
  auto sig = base::base64urlDecode(signature);
  // Lengths are checked before OpenSSL is called: the key must decode to 32 bytes and the
  // signature to 64. Anything else, or bad base64url, is simply false.
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  return ed25519VerifyBytes(*pub, *sig, message);
}

std::string computerID(const std::array<std::uint8_t, 32>& publicKey) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash{};
  SHA256(publicKey.data(), publicKey.size(), hash.data());
  // Only the first 16 of the 32 digest bytes are encoded.
  return base::base64urlEncode(std::span<const std::uint8_t>(hash.data(), 16));
}

std::string computerProofStatement(std::string_view account, std::string_view recordID, std::string_view controller,
                                   std::string_view room, std::string_view name) {
  // The version tag is the first line, and each of the five parts follows a newline. For account
  // "a" and the others empty, the result is "quillmar-computer-v1\na\n\n\n\n".
  std::string s = "quillmar-computer-v1";
  for (auto part : {account, recordID, controller, room, name}) {
    s += '\n';
    s += part;
  }
  return s;
}

}  // namespace quillmar::protocol
