#pragma once
// What one usrsctp notification says. Its bytes carry what the peer's packets
// made the stack report (a stream reset lists the peer's stream ids), so
// every length in them is checked before it is believed.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmar::rtc {

struct SctpNotice {
  enum class Kind { other, up, lost, streamReset };
  Kind kind = Kind::other;
  // For streamReset: the stack's SCTP_STREAM_RESET_* flags, and the streams
  // (none listed means every stream).
  std::uint16_t resetFlags = 0;
  std::vector<std::uint16_t> streams;
};

// A notification too short for what its header claims reads as `other`.
SctpNotice readSctpNotice(std::string_view bytes);

}  // namespace quillmar::rtc
