/*
 * Builds and checks the files channel's JSON text messages, and decides whether a name sent with a
 * transfer may be used as a file name. decodeFileMessage parses without exceptions and rejects
 * text whose known keys carry the wrong JSON type. safeTransferName runs a chain of checks in
 * order: length and UTF-8, blanks at either end, forbidden bytes, Windows device stems, and
 * finally one of a fixed list of media extensions.
 */
#include "protocol/file_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "base/utf8.h"

namespace quillmar::protocol {

using nlohmann::json;

nlohmann::ordered_json fileMessage(std::string_view type) { return nlohmann::ordered_json{{"type", type}}; }

std::optional<json> decodeFileMessage(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing, so bad input
  // ends in nullopt.
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  if (!m.contains("type") || !m["type"].is_string()) return std::nullopt;
  for (const char* key : {"name", "message"}) {
    if (m.contains(key) && !m[key].is_string()) return std::nullopt;
  }
  if (m.contains("size") && !m["size"].is_number_integer()) return std::nullopt;
  // The JSON library stores integers above INT64_MAX as unsigned; rejecting them means every
  // accepted size fits std::int64_t, the type of the transfer limits. Negative sizes pass this
  // check.
  if (m.contains("size") && m["size"].is_number_unsigned() &&
      m["size"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return m;
}

namespace {

// Windows opens a device for these, whatever extension follows.
bool reservedOnWindows(std::string_view name) {
  // Only the text before the first dot is the stem, and trailing spaces are dropped, so
  // "nul.tar.pdf" and "CON .pdf" give "NUL" and "CON".
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  // COM and LPT count only with exactly one more character: "COM1" is reserved, "COM10" and "COM"
  // are not.
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  // A digit, or superscript one, two or three.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool safeTransferName(std::string_view name) {
  // The limit of 160 counts bytes, not characters.
  if (name.empty() || name.size() > 160 || !base::validUTF8(name)) return false;
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(static_cast<unsigned char>(name.front())) || space(static_cast<unsigned char>(name.back()))) return false;
  // Unicode white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view blank : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                 "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                 "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    // Only the two ends are checked, so a Unicode blank inside the name is kept.
    if (name.starts_with(blank) || name.ends_with(blank)) return false;
  }
  for (unsigned char c : name) {
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so this rejects only ASCII
    // control bytes and the listed separators and wildcards.
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (reservedOnWindows(name)) return false;
  // The extension runs from the last dot, so "a.pdf.exe" is judged by ".exe", and a name with no
  // dot is refused.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  // Lowercasing lets ".PDF" or ".Jpg" match the list.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* allowed : {".pdf", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".mp4", ".mov", ".webm"}) {
    if (ext == allowed) return true;
  }
  return false;
}

}  // namespace quillmar::protocol
