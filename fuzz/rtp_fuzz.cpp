// RTP from the encoder and RTCP from the browser are outside input. Checks
// that a parsed packet's parts lie inside it, that serializing keeps the
// payload and numbering, and that RTCP parsing never reads past its input.

#include <algorithm>
#include <cstdint>
#include <span>

#include "require.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace {

using quillmar::fuzzing::require;
using namespace quillmar::rtc;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto p = RtpPacket::parse(in)) {
    const auto payload = p->payload();
    require(payload.data() >= p->bytes().data() && payload.data() + payload.size() <= p->bytes().data() + size,
            "payload inside the packet");
    const auto out = p->serialize(102, 0x01020304, 5, 0xabcd);
    auto again = RtpPacket::parse(out);
    require(again.has_value(), "serialized packet parses");
    require(again->sequenceNumber() == p->sequenceNumber() && again->timestamp() == p->timestamp() &&
                again->marker() == p->marker() && again->payloadType() == 102 && again->ssrc() == 0x01020304,
            "header kept");
    require(std::equal(payload.begin(), payload.end(), again->payload().begin(), again->payload().end()),
            "payload kept");
  }
  if (auto s = parseRtcp(in, 0x01020304)) {
    require(s->nacks.size() <= maxRtcpNacks, "nacks bounded");
    for (const auto& f : s->transportFeedback) require(f.packets.size() <= maxFeedbackPackets, "feedback bounded");
  }
  return 0;
}
