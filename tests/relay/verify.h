#pragma once
// Checks a signed grant the way a host does: Ed25519 over the payload text.

#include <openssl/evp.h>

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

}  // namespace quillmar::relay::testing
