#include "rtc/sctp_notice.h"

// See sctp.cpp: usrsctp.h must come first on Windows.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>

#include <algorithm>
#include <cstring>

namespace quillmar::rtc {

namespace {

// The bytes as T, when there are enough of them; notifications are not
// aligned for T.
template <typename T>
bool readAs(std::string_view bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

}  // namespace

SctpNotice readSctpNotice(std::string_view bytes) {
  SctpNotice notice;
  decltype(sctp_notification::sn_header) header{};
  if (!readAs(bytes, header)) return notice;
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change ac{};
      if (!readAs(bytes, ac)) return notice;
      if (ac.sac_state == SCTP_COMM_UP) {
        notice.kind = SctpNotice::Kind::up;
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        notice.kind = SctpNotice::Kind::lost;
      }
      return notice;
    }
    case SCTP_SHUTDOWN_EVENT:
      notice.kind = SctpNotice::Kind::lost;
      return notice;
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event ev{};
      if (!readAs(bytes, ev)) return notice;
      // The stated length covers the event and its list: one shorter than the
      // event itself is not to be believed, and no more is read than arrived.
      if (ev.strreset_length < sizeof ev) return notice;
      const std::size_t length = std::min<std::size_t>(ev.strreset_length, bytes.size());
      notice.kind = SctpNotice::Kind::streamReset;
      notice.resetFlags = ev.strreset_flags;
      notice.streams.resize((length - sizeof ev) / sizeof(std::uint16_t));
      if (!notice.streams.empty())
        std::memcpy(notice.streams.data(), bytes.data() + sizeof ev, notice.streams.size() * sizeof(std::uint16_t));
      return notice;
    }
    default:
      return notice;  // send failures of abandoned partially reliable messages need nothing
  }
}

}  // namespace quillmar::rtc
