#pragma once
// Cryptographically secure random bytes from the operating system. There is
// no fallback: without a working source the process stops.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar::base {

void secureRandom(std::span<std::uint8_t> out);
std::vector<std::uint8_t> randomBytes(std::size_t n);

}  // namespace quillmar::base
