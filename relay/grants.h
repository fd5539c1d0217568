#pragma once
// The service's Ed25519 grant key and the session grants signed with it. A
// host checks a grant with the public key alone, so the private key never
// leaves the data folder.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::relay {

inline constexpr std::string_view grantScope = "quillmar-session-v1";
inline constexpr auto grantLifetime = std::chrono::minutes(10);
inline constexpr std::string_view grantKeyFile = "grant-key.pem";

class GrantKey {
 public:
  // Reads DIR/grant-key.pem, creating it (owner-only) on first use.
  static base::Result<GrantKey> loadOrCreate(const std::filesystem::path& dir);
  // A key that lives only in memory.
  static base::Result<GrantKey> generate();

  // The raw 32-byte public key as 43 characters of unpadded base64url.
  std::string publicKey() const;
  // Plain Ed25519 over the bytes of message; 86 characters of base64url.
  base::Result<std::string> sign(std::string_view message) const;

 private:
  explicit GrantKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

struct SignedGrant {
  std::string payload;    // base64url of the grant's JSON text
  std::string signature;  // base64url of the signature over the payload text
};

base::Result<SignedGrant> signGrant(const GrantKey& key, std::string_view account, std::string_view room,
                                    std::int64_t expiresAtMs);

// What a grant signed by this service says, once checked.
struct GrantClaims {
  std::string account;
  std::string room;
};

// Checks a grant exactly as a host does (signature by key, scope, shape,
// expiry at nowMs), for whichever room it names.
base::Result<GrantClaims> checkGrant(const GrantKey& key, std::string_view payload, std::string_view signature,
                                     std::int64_t nowMs);

// A PC's statement, signed with its own Ed25519 key, that it is this saved PC
// of this account, reached from this controller through this room.
struct ComputerProof {
  std::string id;         // 22 characters: the first 16 bytes of SHA-256 of the raw public key
  std::string publicKey;  // 43 characters: the raw 32-byte key
  std::string controller;
  std::string name;
  std::string signature;  // 86 characters
};

// Whether the key gives the proof's id and signed the statement.
bool checkComputerProof(const ComputerProof& proof, std::string_view account, std::string_view record,
                        std::string_view room);

}  // namespace quillmar::relay
