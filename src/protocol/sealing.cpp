/*
 * Seals JSON signalling values with AES-256-GCM and opens them again, checks the service's
 * Ed25519-signed session grants, and derives hex digests and viewer tokens. seal and sealWithNonce
 * encode the value with encodeJson and hand the text to sealPlaintext; open reverses this,
 * decoding and bounding the base64url fields before decryption and passing the plaintext to
 * parseJson. Both directions derive the key through ScopedKey, which wipes it on every return.
 * Both also bind each message to its id and kind with signalAssociatedData, so a message sealed
 * for one room or kind fails authentication under another. A failure inside the cipher calls
 * clears OpenSSL's per-thread error queue before it is returned.
 */
#include "protocol/sealing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "base/base64url.h"
#include "base/fatal.h"
#include "base/random.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "protocol/computer_proof.h"
#include "protocol/identifiers.h"
#include "protocol/openssl_handles.h"

namespace quillmar::protocol {

namespace {

using json = nlohmann::json;

// The labels are fixed by the wire format the controller shares with us.
constexpr std::string_view signalKeyLabel = "MarshBeacon signal encryption v1";
constexpr std::string_view associatedDataLabel = "MarshBeacon v1|";
constexpr std::string_view viewerTokenLabel = "MarshBeacon viewer v1";

using detail::CipherCtx;
using detail::MdCtx;
using detail::Pkey;

// The derived key lives only as long as one seal or open.
struct ScopedKey {
  std::array<std::uint8_t, 32> bytes;
  explicit ScopedKey(std::string_view secret) : bytes(signalKey(secret)) {}
  // Runs on every return path of sealPlaintext and open, failures included, so the key never
  // outlives the call; OPENSSL_cleanse is used because a plain memset of an object about to die
  // may be optimised away.
  ~ScopedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // No copies, so the destructor wipes the only instance of the key bytes.
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
};

// OpenSSL's cipher calls take unsigned char pointers; this views a string's chars as such without
// copying.
const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Hashes the concatenation of a, b and c in one pass; the empty defaults add nothing, so sha256(x)
// is the plain hash of x.
std::array<std::uint8_t, 32> sha256(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::array<std::uint8_t, 32> out{};
  MdCtx md(EVP_MD_CTX_new());
  unsigned int n = 0;
  // Hashing a few in-memory pieces fails only when the library itself is broken.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(md.get(), b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(md.get(), c.data(), c.size()) != 1 || EVP_DigestFinal_ex(md.get(), out.data(), &n) != 1 ||
      n != out.size()) {
    base::fatal("sha-256 unavailable");
  }
  return out;
}

// The explicit length is needed: built from the literal alone, the view would stop at the NUL and
// be empty. It separates the label from the secret in both hashed derivations.
constexpr std::string_view zeroByte{"\0", 1};

// OpenSSL queues errors per thread; clearing them here keeps a stale entry from being read by a
// later, unrelated OpenSSL call on the same thread.
base::Error cryptoError(std::string text) {
  ERR_clear_error();
  return base::Error(std::move(text));
}

// The JSON reader's message without nlohmann's "[json.exception.…] " tag.
std::string readerError(const json::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Bad bytes in strings become U+FFFD, as everywhere else we read JSON.
base::Result<json> parseJson(std::string_view text) {
  // The reader would skip a byte order mark; JSON on the wire has none.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("unexpected byte order mark");
  // repaired owns the fixed copy and must stay alive while text views it, through the parse below;
  // when no repair is needed the input is parsed in place without a copy.
  std::string repaired;
  if (base::needsRepair(text)) {
    repaired = base::repairUTF8(text);
    text = repaired;
  }
  try {
    // A syntax error surfaces as a json::exception and becomes a failure carrying the reader's
    // message.
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::fail(readerError(e));
  }
}

base::Result<std::string> encodeJson(const json& value) {
  try {
    // Compact output, non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8 in strings
    // replaced by U+FFFD instead of throwing, which leaves the catch for any other exception the
    // writer raises.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return base::fail(readerError(e));
  }
}

base::Error grantError() { return base::Error(std::string(invalidGrantText)); }

// Only string members are read as strings; null counts as absent.
bool readString(const json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  // Absent or null leaves out untouched and counts as success, so the caller's default stands and
  // the later checks judge it.
  if (it == object.end() || it->is_null()) return true;
  // Any other type, such as a number or an object, makes the whole grant invalid.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same rules as readString for an integer member. The reader stores non-negative numbers as
// unsigned, so those are range-checked first: 9223372036854775807 is kept, 9223372036854775808
// fails. Floating-point values fail the integer test below.
bool readInt64(const json& object, const char* name, int64_t& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}


// For from_json: null reads as nothing; anything but an object, or a member
// of the wrong type, throws the library's type_error.
void readMember(const json& j, const char* name, std::string& out) {
  if (j.is_null()) return;
  // get_ref throws type_error unless j is an object; get_to likewise throws when the member is not
  // a string.
  const auto& object = j.get_ref<const json::object_t&>();
  if (auto it = object.find(name); it != object.end() && !it->second.is_null()) it->second.get_to(out);
}

}  // namespace

// Writes both members even when empty, so a round trip through from_json yields the same value.
void to_json(nlohmann::json& j, const envelope& e) { j = json{{"iv", e.iv}, {"data", e.data}}; }

void from_json(const nlohmann::json& j, envelope& e) {
  // Resetting first keeps a reused envelope from holding a field the new JSON lacks.
  e = envelope{};
  readMember(j, "iv", e.iv);
  readMember(j, "data", e.data);
}

void to_json(nlohmann::json& j, const signedGrant& g) { j = json{{"payload", g.payload}, {"signature", g.signature}}; }

void from_json(const nlohmann::json& j, signedGrant& g) {
  g = signedGrant{};
  readMember(j, "payload", g.payload);
  readMember(j, "signature", g.signature);
}

std::array<std::uint8_t, 32> signalKey(std::string_view secret) { return sha256(signalKeyLabel, zeroByte, secret); }

std::string signalAssociatedData(std::string_view id, std::string_view kind) {
  std::string aad;
  // Reserves the exact length: label, id, one separator, kind. For id "r1" and kind "offer" the
  // result is the label followed by "r1|offer".
  aad.reserve(associatedDataLabel.size() + id.size() + 1 + kind.size());
  aad.append(associatedDataLabel).append(id).append("|").append(kind);
  return aad;
}

base::Result<envelope> sealPlaintext(const roomKey& key, std::string_view kind, std::string_view plaintext,
                                     std::span<const std::uint8_t, negotiationNonceSize> nonce) {
  // The EVP calls take int lengths and the output grows by the 16-byte tag, so a plaintext above
  // INT_MAX - 16 bytes is refused before any cast to int below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX - 16)) return base::fail("signal message too large");
  const ScopedKey k(key.secret);
  const std::string aad = signalAssociatedData(key.id, kind);

  // Ciphertext and tag share one buffer: GCM output is exactly as long as the plaintext, and the
  // tag is written right after it, the layout open expects.
  std::vector<std::uint8_t> sealed(plaintext.size() + negotiationTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int total = 0;
  // The order is required by OpenSSL: choose the cipher, set the nonce length, then supply key and
  // nonce, then feed the associated data with a null output so it is authenticated but not
  // encrypted.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) != 1) {
    return base::fail(cryptoError("signal encryption failed"));
  }
  // An empty plaintext skips the update, leaving total at 0; the envelope then carries only the
  // 16-byte tag.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, bytesOf(plaintext), static_cast<int>(plaintext.size())) != 1)
      return base::fail(cryptoError("signal encryption failed"));
    total = n;
  }
  // Final yields no further bytes for GCM, so total + n must equal the plaintext length; the tag
  // can only be read after Final.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + total, &n) != 1 ||
      static_cast<std::size_t>(total + n) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(negotiationTagSize),
                          sealed.data() + plaintext.size()) != 1) {
    return base::fail(cryptoError("signal encryption failed"));
  }
  // The 12-byte nonce encodes to 16 characters.
  return envelope{base::base64urlEncode(nonce), base::base64urlEncode(sealed)};
}

base::Result<envelope> sealWithNonce(const roomKey& key, std::string_view kind, const nlohmann::json& value,
                                     std::span<const std::uint8_t, negotiationNonceSize> nonce) {
  // A JSON encoding failure is passed on unchanged and nothing is sealed.
  auto text = encodeJson(value);
  if (!text) return base::fail(std::move(text.error()));
  return sealPlaintext(key, kind, *text, nonce);
}

base::Result<envelope> seal(const roomKey& key, std::string_view kind, const nlohmann::json& value) {
  std::array<std::uint8_t, negotiationNonceSize> nonce{};
  // A fresh random nonce for each message; repeating one under the same key would break GCM's
  // confidentiality and integrity.
  base::secureRandom(nonce);
  return sealWithNonce(key, kind, value, nonce);
}

base::Result<nlohmann::json> open(const roomKey& key, std::string_view kind, std::string_view iv,
                                  std::string_view data) {
  const ScopedKey k(key.secret);

  auto nonce = base::base64urlDecode(iv);
  // A malformed iv, or one that does not decode to exactly 12 bytes, gets invalidNonceText.
  if (!nonce || nonce->size() != negotiationNonceSize) return base::fail(std::string(invalidNonceText));
  // Bound the text before decoding it: no valid message needs more.
  if (data.size() > (negotiationDataLimit * 4 + 2) / 3) return base::fail(std::string(invalidSizeText));
  // The bound above is (45000 * 4 + 2) / 3 = 60000 characters, the unpadded base64url length of
  // exactly 45000 bytes, so oversized text is refused without decoding it.
  auto sealed = base::base64urlDecode(data);
  if (!sealed || sealed->size() > negotiationDataLimit) return base::fail(std::string(invalidSizeText));
  // Fewer bytes than a tag cannot be a sealed message and are reported as an authentication
  // failure, not a size error.
  if (sealed->size() < negotiationTagSize) return base::fail(std::string(authenticationFailedText));

  const std::string aad = signalAssociatedData(key.id, kind);
  // The last 16 bytes are the tag; bodySize is zero for a sealed empty plaintext.
  const std::size_t bodySize = sealed->size() - negotiationTagSize;
  std::string plaintext(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int total = 0;
  // Same order as sealing; the associated data must match the sealer's id and kind byte for byte.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes.data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) != 1) {
    return base::fail(cryptoError(std::string(authenticationFailedText)));
  }
  if (bodySize > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &n, sealed->data(),
                          static_cast<int>(bodySize)) != 1) {
      return base::fail(cryptoError(std::string(authenticationFailedText)));
    }
    total = n;
  }
  // The expected tag must be set before Final, which compares it and fails on any change to
  // ciphertext, nonce, associated data or key.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(negotiationTagSize),
                          sealed->data() + bodySize) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + total, &n) != 1) {
    // Nothing of an unauthenticated plaintext may leave this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return base::fail(cryptoError(std::string(authenticationFailedText)));
  }
  // Only authenticated text reaches the JSON reader; a reader error is returned as is.
  return parseJson(plaintext);
}

base::Result<sessionGrant> verifySessionGrant(std::string_view payload, std::string_view signature,
                                              std::string_view grantKey, std::string_view room, int64_t nowMs) {
  // Cheap length and room-format checks come before any decoding; 86 characters is the unpadded
  // base64url length of a 64-byte Ed25519 signature.
  if (payload.size() > grantPayloadLimit || signature.size() != grantSignatureLength || !shortIDPattern.matches(room))
    return base::fail(grantError());
  auto key = base::base64urlDecode(grantKey);
  // An Ed25519 public key is 32 bytes.
  if (!key || key->size() != 32) return base::fail(grantError());
  auto sig = base::base64urlDecode(signature);
  if (!sig) return base::fail(grantError());
  // The service signs the payload's base64url characters, not the JSON.
  if (!ed25519VerifyBytes(*key, *sig, payload)) return base::fail(grantError());

  // Decoded only after the signature check has passed, so an unverified payload never reaches the
  // JSON reader here.
  auto text = base::base64urlDecode(payload);
  if (!text) return base::fail(grantError());
  auto value = parseJson(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!value || !value->is_object()) return base::fail(grantError());

  // An absent scope stays empty and fails the scope comparison; an absent expires_at stays 0 and
  // so fails for any nowMs of 0 or later.
  sessionGrant grant;
  if (!readString(*value, "scope", grant.Scope) || !readString(*value, "account", grant.Account) ||
      !readString(*value, "room", grant.Room) || !readInt64(*value, "expires_at", grant.Expires)) {
    return base::fail(grantError());
  }
  // The grant is valid strictly before its expiry: with Expires 1000, nowMs 999 passes and nowMs
  // 1000 fails. The room comparison is exact.
  if (grant.Scope != sessionGrantScope || grant.Room != room || !accountPattern.matches(grant.Account) ||
      nowMs >= grant.Expires) {
    return base::fail(grantError());
  }
  return grant;
}

base::Result<sessionGrant> verifySessionGrant(std::string_view payload, std::string_view signature,
                                              std::string_view grantKey, std::string_view room) {
  return verifySessionGrant(payload, signature, grantKey, room, base::unixMillis());
}

base::Result<sessionGrant> verifySessionGrantOfItsRoom(std::string_view payload, std::string_view signature,
                                                      std::string_view grantKey, int64_t nowMs) {
  // The same payload limit as the full check, applied before decoding.
  if (payload.size() > grantPayloadLimit) return base::fail(grantError());
  // The room is read only to name it to the full check, which verifies the
  // signature before anything in the payload counts.
  auto text = base::base64urlDecode(payload);
  if (!text) return base::fail(grantError());
  // The non-throwing parse yields a discarded value on bad JSON, which is not an object and so
  // fails the test below.
  auto doc = json::parse(text->begin(), text->end(), nullptr, false);
  if (!doc.is_object() || !doc.contains("room") || !doc["room"].is_string()) return base::fail(grantError());
  // The full check decodes and parses the payload again, after verifying its signature.
  return verifySessionGrant(payload, signature, grantKey, doc["room"].get_ref<const std::string&>(), nowMs);
}

std::string digest(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto sum = sha256(text);
  std::string out;
  out.reserve(sum.size() * 2);
  for (auto b : sum) {
    // High nibble first: the byte 0xa3 gives "a3".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

std::string viewerToken(std::string_view secret) {
  // Same construction as signalKey with a different label, so one room secret yields a token and a
  // key that differ.
  return base::base64urlEncode(sha256(viewerTokenLabel, zeroByte, secret));
}

}  // namespace quillmar::protocol
