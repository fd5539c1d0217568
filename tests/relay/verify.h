#pragma once
// Checks a signed grant the way a host does: Ed25519 over the payload text;
// and an Ed25519 key of a test PC, for the statements a PC signs itself.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include <memory>
#include <string>
#include <string_view>

#include "base/base64url.h"

namespace quillmar::relay::testing {

inline bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto key = base::base64urlDecode(publicKey);
  auto sig = base::base64urlDecode(signature);
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

class TestSigner {
 public:
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  // The raw public key, 43 characters of base64url.
  std::string publicKey() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
    return base::base64urlEncode(std::span<const std::uint8_t>(raw.data(), len));
  }

  // The computer id: the first 16 bytes of SHA-256 of the raw public key.
  std::string computerID() const {
    auto raw = base::base64urlDecode(publicKey());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash{};
    SHA256(raw->data(), raw->size(), hash.data());
    return base::base64urlEncode(std::span<const std::uint8_t>(hash.data(), 16));
  }

  // 86 characters of base64url.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base::base64urlEncode(std::span<const std::uint8_t>(sig));
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

}  // namespace quillmar::relay::testing
