// The first message of an offline session comes from anyone on the PC's
// network before any check. Besides crashes and sanitizer findings: what is
// read is valid UTF-8, as the name checks that follow assume.

#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "protocol/pair_message.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = quillmar::protocol::readPairMessage(text);
  if (m) {
    using quillmar::base::validUTF8;
    quillmar::fuzzing::require(validUTF8(m->type) && validUTF8(m->token) && validUTF8(m->name),
                               "members are valid UTF-8");
    (void)quillmar::protocol::pairCodeMatches(m->token, m->name);
  }
  return 0;
}
