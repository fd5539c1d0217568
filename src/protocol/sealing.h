#pragma once
// End-to-end sealing of signalling messages that pass through the connection
// service, the check of the service's account grants, and the hashes the
// room registration uses. Everything here is a pure function of its
// arguments (and the random source while sealing), safe from any task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillmar::protocol {

// One sealed message on the wire: {"iv": nonce, "data": ciphertext + tag},
// both unpadded base64url.
struct envelope {
  std::string iv;
  std::string data;
};
// Missing or null keys leave the field empty; a non-object or a key of
// another type throws nlohmann's type_error, like any other get<T>().
void to_json(nlohmann::json& j, const envelope& e);
void from_json(const nlohmann::json& j, envelope& e);

// An account grant as the controller hands it over: the base64url JSON
// payload and the service's Ed25519 signature over that text.
struct signedGrant {
  std::string payload;
  std::string signature;
};
void to_json(nlohmann::json& j, const signedGrant& g);
void from_json(const nlohmann::json& j, signedGrant& g);

// A verified grant's payload.
struct sessionGrant {
  std::string Scope;
  std::string Account;
  std::string Room;
  int64_t Expires = 0;  // milliseconds since the Unix epoch
};

// What a message is sealed with: a room's id and secret, or a saved PC's id
// and key for mailbox commands.
struct roomKey {
  std::string id;
  std::string secret;
};

inline constexpr std::size_t negotiationNonceSize = 12;
inline constexpr std::size_t negotiationTagSize = 16;
inline constexpr std::size_t negotiationDataLimit = 45000;  // decoded ciphertext + tag
inline constexpr std::size_t grantPayloadLimit = 1024;      // characters
inline constexpr std::size_t grantSignatureLength = 86;     // characters
inline constexpr std::string_view sessionGrantScope = "quillmar-session-v1";

inline constexpr std::string_view invalidNonceText = "invalid negotiation nonce";
inline constexpr std::string_view invalidSizeText = "invalid negotiation size";
inline constexpr std::string_view authenticationFailedText = "negotiation authentication failed";
inline constexpr std::string_view invalidGrantText = "invalid session grant";

// The AES-256-GCM key for a secret: SHA-256 over a fixed label, a zero byte
// and the secret's characters (the secret is not decoded).
std::array<std::uint8_t, 32> signalKey(std::string_view secret);

// The associated data binding a message to its room (or saved PC) and kind.
std::string signalAssociatedData(std::string_view id, std::string_view kind);

// Encodes value as JSON and seals it under a fresh random nonce.
base::Result<envelope> seal(const roomKey& key, std::string_view kind, const nlohmann::json& value);

// Opens an envelope and parses the plaintext as one JSON value. Errors:
// invalidNonceText, invalidSizeText, authenticationFailedText, or the JSON
// reader's own error.
base::Result<nlohmann::json> open(const roomKey& key, std::string_view kind, std::string_view iv,
                                  std::string_view data);

// Deterministic sealing for test vectors and fuzzing; production code uses
// seal(). sealPlaintext seals the bytes as given, JSON or not.
base::Result<envelope> sealWithNonce(const roomKey& key, std::string_view kind, const nlohmann::json& value,
                                     std::span<const std::uint8_t, negotiationNonceSize> nonce);
base::Result<envelope> sealPlaintext(const roomKey& key, std::string_view kind, std::string_view plaintext,
                                     std::span<const std::uint8_t, negotiationNonceSize> nonce);

// Checks an account grant against the service's public key (43 characters of
// base64url) and the room it must be valid for, at nowMs. Every failure is
// the same error (invalidGrantText).
base::Result<sessionGrant> verifySessionGrant(std::string_view payload, std::string_view signature,
                                              std::string_view grantKey, std::string_view room, int64_t nowMs);
// The same at the system clock's current millisecond.
base::Result<sessionGrant> verifySessionGrant(std::string_view payload, std::string_view signature,
                                              std::string_view grantKey, std::string_view room);

// The same for whichever room the grant names (the saved-PC registration,
// made after the pairing room is gone).
base::Result<sessionGrant> verifySessionGrantOfItsRoom(std::string_view payload, std::string_view signature,
                                                      std::string_view grantKey, int64_t nowMs);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string digest(std::string_view text);

// The controller's bearer token for a room, derived from the room secret so
// that the link carries only the secret: 43 characters of base64url.
std::string viewerToken(std::string_view secret);

}  // namespace quillmar::protocol
