// The offer a controller seals into a pairing room: once opened, its JSON is
// the controller's to choose. Besides crashes and sanitizer findings: the
// name that reaches the question at the PC keeps the name rules.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "base/utf8.h"
#include "protocol/offer.h"
#include "protocol/pair_message.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar;
  using fuzzing::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto offer = protocol::decodeOffer(value);
  if (!offer) return 0;
  if (auto name = protocol::acceptableName(offer->Name)) {
    require(!name->empty() && base::validUTF8(*name) && base::countCodePoints(*name) <= 50,
            "a name is 1 to 50 characters of valid UTF-8");
    for (std::size_t pos = 0; pos < name->size();)
      require(!base::misleadingCodePoint(base::nextCodePoint(*name, pos)), "a name has nothing misleading");
  }
  return 0;
}
