/*
 * Checks identifier text against fixed-length patterns, draws random tokens, and looks up quality
 * presets by name in the constant table.
 */
#include "protocol/identifiers.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/random.h"

namespace quillmar::protocol {

namespace {
bool base64urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool lowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool IDPattern::matches(std::string_view text) const {
  if (text.size() != length) return false;
  // Both helpers are plain functions, so the conditional yields one function pointer for all_of.
  auto ok = alphabet == Alphabet::base64url ? base64urlChar : lowerHexChar;
  return std::all_of(text.begin(), text.end(), ok);
}

std::string token() { return base::base64urlEncode(base::randomBytes(32)); }

std::optional<Preset> qualityPreset(std::string_view name) {
  // The match is exact and case-sensitive, so "Saver" gives nullopt.
  for (const auto& p : qualityPresets)
    if (p.name == name) return p.preset;
  return std::nullopt;
}

}  // namespace quillmar::protocol
