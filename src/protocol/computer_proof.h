#pragma once
// This computer's Ed25519 identity and the signed statement that ties a saved
// record to it, so the connection service can tell one PC from another.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::protocol {

using Ed25519Seed = std::array<std::uint8_t, 32>;

// The raw 32-byte public key of a seed.
base::Result<std::array<std::uint8_t, 32>> ed25519PublicKey(const Ed25519Seed& seed);
// Plain Ed25519 over the message's bytes; 86 characters of base64url.
base::Result<std::string> ed25519Sign(const Ed25519Seed& seed, std::string_view message);
// A raw signature over message by a raw public key.
bool ed25519VerifyBytes(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                        std::string_view message);
// The same with both in base64url.
bool ed25519Verify(std::string_view publicKey, std::string_view signature, std::string_view message);

// The first 16 bytes of SHA-256 of the public key, unpadded base64url (22).
std::string computerID(const std::array<std::uint8_t, 32>& publicKey);

// The six lines the computer signs, joined by "\n" without a final one.
std::string computerProofStatement(std::string_view account, std::string_view recordID, std::string_view controller,
                                   std::string_view room, std::string_view name);

}  // namespace quillmar::protocol
