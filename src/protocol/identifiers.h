#pragma once
// Identifier shapes shared by the whole host, the random token, and the
// quality presets.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace quillmar::protocol {

// A whole-text match of a fixed-length alphabet, e.g. ^[A-Za-z0-9_-]{22}$.
struct IDPattern {
  enum class Alphabet { base64url, lowerHex };
  size_t length;
  Alphabet alphabet;
  bool matches(std::string_view text) const;
};

inline constexpr IDPattern shortIDPattern{22, IDPattern::Alphabet::base64url};
inline constexpr IDPattern tokenPattern{43, IDPattern::Alphabet::base64url};
inline constexpr IDPattern accountPattern{64, IDPattern::Alphabet::lowerHex};

// 32 bytes from the system's random source as 43 characters of base64url.
std::string token();

struct NamedPreset {
  std::string_view name;
  Preset preset;
};

inline constexpr std::array<NamedPreset, 3> qualityPresets{{
    {"saver", {10, 1920, 92}},
    {"smooth", {30, 1920, 92}},
    {"fast", {60, 1920, 92}},
}};

std::optional<Preset> qualityPreset(std::string_view name);

}  // namespace quillmar::protocol
