#pragma once
// base64url (RFC 4648 section 5) without padding; decoding accepts only the
// one canonical spelling of each byte string.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::base {

std::string base64urlEncode(std::span<const std::uint8_t> bytes);
std::string base64urlEncode(std::string_view bytes);
// Rejects padding, '+', '/', whitespace, any other byte outside the alphabet,
// a length that leaves 6 stray bits, and non-zero unused trailing bits.
Result<std::vector<std::uint8_t>> base64urlDecode(std::string_view text);

}  // namespace quillmar::base
