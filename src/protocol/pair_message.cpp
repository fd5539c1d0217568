/*
 * Reads the first message of an offline session, compares the pairing code, vets the controller's
 * display name, and sorts later messages into the few actions such a session takes.
 * readPairMessage and acceptableName only parse and check. offlineControl relies on DecodeControl
 * and maps the decoded type to an offlineAction.
 */
#include "protocol/pair_message.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "base/utf8.h"

namespace quillmar::protocol {

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  // The four-iterator equal is false for different lengths, so "Type" and "TYPE" match "type" but
  // "types" does not.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::size_t nameLimit = 50;

}  // namespace

base::Result<pairMessage> readPairMessage(std::string_view text) {
  // In the order sent, so that the last of several spellings wins.
  const auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::fail("pair message is not a json object");
  pairMessage m;
  for (const auto& [key, value] : v.items()) {
    std::string* field = sameKey(key, "type") ? &m.type : sameKey(key, "token") ? &m.token
                         : sameKey(key, "name") ? &m.name : nullptr;
    // Unknown keys and nulls are skipped, so a null does not clear a value set by an earlier
    // spelling.
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return base::fail("pair message member of the wrong type");
    *field = value.get<std::string>();
  }
  return m;
}

bool pairCodeMatches(std::string_view code, std::string_view given) {
  // Sizes must agree first; CRYPTO_memcmp then compares exactly code.size() bytes without stopping
  // at the first difference.
  if (code.empty() || code.size() != given.size()) return false;
  return CRYPTO_memcmp(code.data(), given.data(), code.size()) == 0;
}

std::optional<std::string> acceptableName(std::string_view raw) {
  while (!raw.empty() && isSpace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && isSpace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  // Trimming removes only ASCII white space, and the limit counts code points, so 50 two-byte
  // characters (100 bytes) still pass.
  if (raw.empty() || !base::validUTF8(raw) || base::countCodePoints(raw) > nameLimit) return std::nullopt;
  // The name is shown in the question at the PC: nothing in it may change
  // how the rest of that question reads.
  for (std::size_t pos = 0; pos < raw.size();)
    if (base::misleadingCodePoint(base::nextCodePoint(raw, pos))) return std::nullopt;
  return std::string(raw);
}

offlineStep offlineControl(std::string_view text) {
  auto decoded = DecodeControl(text);
  // Any decode error gives the default step: unsupported, with an empty control.
  if (!decoded.ok()) return {};
  const std::string& type = decoded.control.Type;
  if (type == "ping") return {offlineAction::pong};
  if (type == "quality" || type == "jpeg_fallback") return {offlineAction::ignore};
  if (type == "disconnect") return {offlineAction::end};
  if (type == "display_select" || type == "display_frame_ack" || type == "display_inventory" ||
      type == "display_video_ack")
    return {offlineAction::screenRefused};
  // Every other decoded type goes to input, and the control is moved out of decoded rather than
  // copied.
  return {offlineAction::input, std::move(decoded.control)};
}

}  // namespace quillmar::protocol
