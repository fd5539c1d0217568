// What the connection service, or anything posing as it, answers a refused
// mailbox call with: a Retry-After header and a 404 body. Besides crashes and
// sanitizer findings: the wait stays within its cap whatever the header says.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "protocol/relay_answers.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed now, so a run can be repeated.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto wait = protocol::relayRetryAfter(text, now);
  fuzzing::require(wait >= std::chrono::seconds(0) && wait <= std::chrono::seconds(3600), "the wait is capped");
  (void)protocol::forgottenAnswer(text);
  return 0;
}
