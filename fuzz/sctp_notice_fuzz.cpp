// SCTP notifications carry what the peer's packets made the stack report; a
// stream reset lists the peer's stream ids. Besides crashes and sanitizer
// findings: no more streams are read than the bytes hold.

#include <cstdint>
#include <string_view>

#include "require.h"
#include "rtc/sctp_notice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar;
  const auto notice = rtc::readSctpNotice(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzing::require(notice.streams.size() * 2 <= size, "streams come from the bytes");
  return 0;
}
