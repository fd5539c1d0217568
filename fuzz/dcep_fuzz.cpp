// DCEP messages and user payloads arrive from the remote peer over SCTP.
// Besides crashes and sanitizer findings: whatever parses encodes back to an
// equal message, byte for byte except the parameter a reliable channel
// ignores.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "require.h"
#include "rtc/dcep.h"

namespace {

using namespace quillmar::rtc::dcep;

using quillmar::fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (auto p = parse(in)) {
    if (p->type == Type::ack) {
      require(size == 1 && data[0] == messageAck, "ack is one byte");
    } else {
      auto wire = encodeOpen(p->open);
      require(wire.has_value(), "parsed open encodes");
      require(wire->size() == size, "same length");
      auto again = parse(*wire);
      require(again.has_value() && again->open == p->open, "open round trip");
      for (std::size_t i = 0; i < size; ++i) {
        const bool ignored = i >= 4 && i < 8 && p->open.init.reliable();
        require(ignored || (*wire)[i] == data[i], "open byte-exact");
      }
    }
  } else {
    require(!p.error().text().empty(), "error has a text");
  }

  // The first four bytes as a PPID, the rest as its payload.
  if (size >= 4) {
    const std::uint32_t ppid = std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 |
                               std::uint32_t(data[2]) << 8 | data[3];
    if (auto m = decodeMessage(ppid, in.subspan(4))) {
      require(ppid == 51 || ppid == 53 || ppid == 56 || ppid == 57, "known ppid");
      const bool empty = ppid == 56 || ppid == 57;
      require(empty ? m->data.empty() : m->data.size() == size - 4, "payload kept, filler dropped");
      require(m->binary == (ppid == 53 || ppid == 57), "binary ppids");
    }
  }
  return 0;
}
