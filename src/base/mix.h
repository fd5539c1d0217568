#pragma once
// A 64-bit finalizer (splitmix64's): a bijection that spreads every input bit
// over the whole result, for stamps that must change whenever their input does.

#include <cstdint>

namespace quillmar::base {

constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace quillmar::base
