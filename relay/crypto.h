#pragma once
// Small hashing and token helpers shared by the service's stores.

#include <string>
#include <string_view>

namespace quillmar::relay {

// SHA-256 of the bytes of text, lower-case hexadecimal (64 characters).
std::string sha256Hex(std::string_view text);

// Equal length and equal bytes, without an early exit on the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b);

// 32 fresh random bytes as 43 characters of unpadded base64url.
std::string newToken();

// n fresh random bytes as 2n lower-case hexadecimal characters.
std::string newHexID(std::size_t bytes);

// Whole-text shape checks for identifiers received from outside.
bool isBase64url(std::string_view text, std::size_t length);
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace quillmar::relay
