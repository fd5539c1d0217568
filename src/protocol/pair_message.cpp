#include "protocol/pair_message.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace quillmar::protocol {

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

base::Result<pairMessage> readPairMessage(std::string_view text) {
  // In the order sent, so that the last of several spellings wins.
  const auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::fail("pair message is not a json object");
  pairMessage m;
  for (const auto& [key, value] : v.items()) {
    std::string* field = sameKey(key, "type") ? &m.type : sameKey(key, "token") ? &m.token
                         : sameKey(key, "name") ? &m.name : nullptr;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return base::fail("pair message member of the wrong type");
    *field = value.get<std::string>();
  }
  return m;
}

bool pairCodeMatches(std::string_view code, std::string_view given) {
  if (code.empty() || code.size() != given.size()) return false;
  return CRYPTO_memcmp(code.data(), given.data(), code.size()) == 0;
}

}  // namespace quillmar::protocol
