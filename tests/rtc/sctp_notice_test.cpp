// Notifications as the stack hands them over, and ones whose lengths lie.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/sctp_notice.h"

namespace quillmar::rtc {
namespace {

template <typename T>
std::string bytesOf(const T& value) {
  // Copies value's object bytes, the way the stack hands a notification struct over in a buffer.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string assocChange(std::uint16_t state) {
  sctp_assoc_change ac{};
  ac.sac_type = SCTP_ASSOC_CHANGE;
  // The claimed length equals the struct size, so these cases check only the bytes actually
  // present.
  ac.sac_length = sizeof ac;
  ac.sac_state = state;
  return bytesOf(ac);
}

// A stream-reset event claiming `length` bytes, followed by `streams`.
std::string streamReset(std::uint16_t flags, std::vector<std::uint16_t> streams, std::size_t length) {
  sctp_stream_reset_event ev{};
  ev.strreset_type = SCTP_STREAM_RESET_EVENT;
  ev.strreset_flags = flags;
  // The claimed length is whatever the case passes, with no link to how many stream numbers
  // follow. Cases can therefore claim more or less than is there.
  ev.strreset_length = static_cast<std::uint32_t>(length);
  std::string out = bytesOf(ev);
  out.append(reinterpret_cast<const char*>(streams.data()), streams.size() * sizeof(std::uint16_t));
  return out;
}
// The honest length for an event listing `streams` 16-bit stream numbers after the fixed struct.
// For example, two streams give the struct size + 4.
std::size_t fullLength(std::size_t streams) { return sizeof(sctp_stream_reset_event) + 2 * streams; }

// Input too short for the common header or for its own struct yields Kind::other with no streams.
// Only COMM_UP, COMM_LOST and shutdown map to their kinds; restart gives other. For resets,
// streams are read from the bytes present: a longer claim lists what exists, and a trailing odd
// byte is dropped. A claim below the struct size, including 0, refuses the event.
TEST(SctpNotice, ReadsWhatTheStackReportsAndDistrustsLengths) {
  using Kind = SctpNotice::Kind;
  const std::uint16_t in = SCTP_STREAM_RESET_INCOMING_SSN;
  sctp_shutdown_event shut{};
  shut.sse_type = SCTP_SHUTDOWN_EVENT;
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::vector<std::uint16_t> streams;
  } cases[] = {
      {"empty", "", Kind::other, {}},
      {"header cut short", std::string(3, '\0'), Kind::other, {}},
      {"association up", assocChange(SCTP_COMM_UP), Kind::up, {}},
      {"association lost", assocChange(SCTP_COMM_LOST), Kind::lost, {}},
      {"association restarted", assocChange(SCTP_RESTART), Kind::other, {}},
      {"association change cut short", assocChange(SCTP_COMM_UP).substr(0, sizeof(sctp_assoc_change) - 1),
       Kind::other, {}},
      {"shutdown", bytesOf(shut), Kind::lost, {}},
      {"reset of two streams", streamReset(in, {3, 5}, fullLength(2)), Kind::streamReset, {3, 5}},
      {"reset of every stream", streamReset(in, {}, fullLength(0)), Kind::streamReset, {}},
      {"odd byte ignored", streamReset(in, {3}, fullLength(1)) + "x", Kind::streamReset, {3}},
      {"length beyond the bytes", streamReset(in, {3, 5}, fullLength(40)), Kind::streamReset, {3, 5}},
      {"length below the event", streamReset(in, {3, 5}, 4), Kind::other, {}},
      {"length zero", streamReset(in, {}, 0), Kind::other, {}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    const auto notice = readSctpNotice(c.bytes);
    EXPECT_EQ(notice.kind, c.kind);
    EXPECT_EQ(notice.streams, c.streams);
    // resetFlags is compared only for reset notices, because no other kind is expected to carry
    // it.
    if (c.kind == Kind::streamReset) {
      EXPECT_EQ(notice.resetFlags, in);
    }
  }
}

}  // namespace
}  // namespace quillmar::rtc
