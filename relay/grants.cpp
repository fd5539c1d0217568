/*
 * Holds the Ed25519 key the service signs room grants with, and checks grants and computer proofs.
 * loadOrCreate writes the key file only if it is missing, through writeFileOnce, and then always
 * reads it back from disk, so processes starting together end up with the same key. signGrant
 * serialises a JSON grant, base64url-encodes it and signs the encoded text; checkGrant passes
 * payload and signature to the protocol's verifier with this key's public half. checkComputerProof
 * checks the shape of the proof, that its ID derives from its public key, and the signature over a
 * statement.
 */
#include "relay/grants.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "protocol/computer_proof.h"
#include "protocol/sealing.h"
#include "relay/crypto.h"
#include "relay/files.h"

namespace quillmar::relay {

namespace {

// The deleter travels with the pointer, so copies of a GrantKey share one key, freed with the last
// copy.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

base::Result<std::shared_ptr<EVP_PKEY>> fromPem(std::string_view pem, const std::filesystem::path& path) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // A key of any other type is rejected as if unreadable; EVP_PKEY_free accepts null.
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return base::fail(base::Error(path.string() + " does not hold an Ed25519 private key."));
  }
  return own(key);
}

base::Result<std::string> toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail("cannot encode the grant key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<GrantKey> GrantKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return base::fail("cannot generate an Ed25519 key");
  return GrantKey(own(key));
}

base::Result<GrantKey> GrantKey::loadOrCreate(const std::filesystem::path& dir) {
  const auto path = dir / grantKeyFile;
  constexpr std::size_t pemLimit = 4096;
  std::error_code ec;
  // An error from exists counts as absent; writeFileOnce then either fails or finds the file, and
  // the read below decides.
  if (!std::filesystem::exists(path, ec)) {
    auto fresh = generate();
    if (!fresh) return fresh;
    auto pem = toPem(fresh->key_.get());
    if (!pem) return base::fail(pem.error());
    // Whoever writes first wins; everyone then uses the file.
    auto written = writeFileOnce(path, *pem);
    if (!written) return base::fail(written.error());
  }
  auto pem = readFile(path, pemLimit);
  if (!pem) return base::fail(pem.error());
  auto key = fromPem(*pem, path);
  if (!key) return base::fail(key.error());
  return GrantKey(std::move(*key));
}

// Ed25519 public keys are 32 raw bytes; len is updated to what OpenSSL writes.
std::string GrantKey::publicKey() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
  return base::base64urlEncode(std::span<const std::uint8_t>(raw.data(), len));
}

base::Result<std::string> GrantKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signatures are exactly 64 bytes; any other length is treated as a failure.
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // Ed25519 hashes internally: no digest is named, the message goes in whole.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size())
    return base::fail("ed25519 signing failed");
  return base::base64urlEncode(std::span<const std::uint8_t>(sig));
}

base::Result<SignedGrant> signGrant(const GrantKey& key, std::string_view account, std::string_view room,
                                    std::int64_t expiresAtMs) {
  nlohmann::json grant = {
      {"scope", grantScope},
      {"account", account},
      {"room", room},
      {"expires_at", expiresAtMs},
  };
  SignedGrant out;
  // The signature covers the encoded payload text, not the JSON, so a verifier checks the bytes
  // exactly as received.
  out.payload = base::base64urlEncode(grant.dump());
  auto sig = key.sign(out.payload);
  if (!sig) return base::fail(sig.error());
  out.signature = std::move(*sig);
  return out;
}

base::Result<GrantClaims> checkGrant(const GrantKey& key, std::string_view payload, std::string_view signature,
                                     std::int64_t nowMs) {
  // Every verification failure, including an expired grant as judged against nowMs, is reduced to
  // the one message "invalid grant".
  auto grant = protocol::verifySessionGrantOfItsRoom(payload, signature, key.publicKey(), nowMs);
  if (!grant) return base::fail("invalid grant");
  return GrantClaims{std::move(grant->Account), std::move(grant->Room)};
}

bool checkComputerProof(const ComputerProof& proof, std::string_view account, std::string_view record,
                        std::string_view room) {
  // 43 and 86 characters are the unpadded base64url lengths of 32 and 64 bytes (256 and 512 bits
  // at 6 bits a character, rounded up).
  if (!isBase64url(proof.publicKey, 43) || !isBase64url(proof.signature, 86)) return false;
  auto key = base::base64urlDecode(proof.publicKey);
  if (!key || key->size() != 32) return false;
  std::array<std::uint8_t, 32> raw{};
  std::copy(key->begin(), key->end(), raw.begin());
  // The claimed ID must equal the one derived from the key, so a proof cannot pair another
  // computer's ID with its own key.
  if (!constantTimeEqual(protocol::computerID(raw), proof.id)) return false;
  // The signed statement binds the account, record, controller, room and name, so a proof made for
  // one room or account does not verify for another.
  return protocol::ed25519Verify(
      proof.publicKey, proof.signature,
      protocol::computerProofStatement(account, record, proof.controller, room, proof.name));
}

}  // namespace quillmar::relay
