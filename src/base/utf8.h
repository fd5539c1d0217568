#pragma once
// UTF-8 checks and repair (RFC 3629). Text from the network is checked once
// here; the all-ASCII case costs one quick scan.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::base {

// No overlong forms, no surrogates, nothing above U+10FFFF, nothing truncated.
bool validUTF8(std::string_view s);
inline bool needsRepair(std::string_view s) { return !validUTF8(s); }
// Code points in valid input; in invalid input each ill-formed byte counts one.
std::size_t countCodePoints(std::string_view s);
// Replaces each maximal ill-formed subpart with U+FFFD, the way browsers'
// decoders do; valid input comes back unchanged.
std::string repairUTF8(std::string_view s);

// Code points that can make text from elsewhere read differently from what
// was sent: controls (C0, DEL, C1), bidirectional embeddings, overrides and
// isolates, and line and paragraph separators.
bool misleadingCodePoint(char32_t c);

// s as one line that shows every character for what it is: misleading code
// points become \u{XXXX} and ill-formed bytes U+FFFD.
std::string escapeMisleading(std::string_view s);

}  // namespace quillmar::base
