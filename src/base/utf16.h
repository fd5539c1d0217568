#pragma once
// UTF-8 to UTF-16 and back, the form Windows' text calls take.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::base {

// The next code point of s at pos, advancing pos; ill-formed bytes give
// U+FFFD, one per maximal ill-formed subpart. pos must be < s.size().
char32_t nextCodePoint(std::string_view s, std::size_t& pos);

// One code point as UTF-16: one unit, or a surrogate pair above U+FFFF.
// Returns the number of units written to out.
int utf16Units(char32_t cp, char16_t out[2]);

std::u16string toUTF16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view utf16);

#ifdef _WIN32
// The same for Windows' wide-character calls, whose wchar_t is UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
#endif

}  // namespace quillmar::base
