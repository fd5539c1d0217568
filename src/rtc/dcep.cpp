/*
 * Encodes and parses the data channel establishment messages, open and ack, and maps user messages
 * to and from their SCTP payload protocol identifiers. encodeOpen turns a DataChannelInit into a
 * channel type and one reliability parameter; parse reverses this, rejecting any message whose
 * length does not match its header. ppidFor and wirePayload together send an empty message as a
 * one-byte filler under an empty-message identifier, and decodeMessage drops that filler on
 * receipt.
 */
#include "rtc/dcep.h"

#include <string_view>

#include "base/utf8.h"
#include "rtc/big_endian.h"

namespace quillmar::rtc::dcep {

namespace {

constexpr std::uint8_t zeroByte = 0;

}  // namespace

base::Result<std::vector<std::uint8_t>> encodeOpen(const Open& open) {
  // The lengths go into 16-bit fields, so each text is limited to 65535 bytes.
  if (open.label.size() > 0xFFFF || open.init.protocol.size() > 0xFFFF) return base::fail("data channel label too long");
  // The wire has one reliability parameter, so both limits at once cannot be encoded.
  if (open.init.maxRetransmits && open.init.maxPacketLifeTime) return base::fail("conflicting reliability limits");

  std::uint8_t type = channelReliable;
  std::uint32_t reliability = 0;
  if (open.init.maxRetransmits) {
    type = channelPartialReliableRexmit;
    reliability = *open.init.maxRetransmits;
  } else if (open.init.maxPacketLifeTime) {
    auto ms = open.init.maxPacketLifeTime->count();
    // The lifetime must fit the 32-bit parameter; a negative one is refused rather than wrapped.
    if (ms < 0 || ms > 0xFFFFFFFF) return base::fail("packet lifetime out of range");
    type = channelPartialReliableTimed;
    reliability = static_cast<std::uint32_t>(ms);
  }
  // The unordered flag is a bit ORed onto whichever type was chosen; parse masks it off the same
  // way.
  if (!open.init.ordered) type |= channelUnorderedBit;

  std::vector<std::uint8_t> out;
  // Layout: message type, channel type, priority (2 bytes), reliability (4), label length (2),
  // protocol length (2), then the label and protocol bytes.
  out.reserve(openHeaderBytes + open.label.size() + open.init.protocol.size());
  out.push_back(messageOpen);
  out.push_back(type);
  be::append16(out, open.priority);
  be::append32(out, reliability);
  be::append16(out, static_cast<std::uint16_t>(open.label.size()));
  be::append16(out, static_cast<std::uint16_t>(open.init.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.init.protocol.begin(), open.init.protocol.end());
  return out;
}

std::vector<std::uint8_t> encodeAck() { return {messageAck}; }

base::Result<Parsed> parse(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return base::fail("empty dcep message");
  if (payload[0] == messageAck) {
    // An ack is exactly one byte; trailing bytes make it malformed.
    if (payload.size() != 1) return base::fail("malformed dcep ack");
    return Parsed{.type = Type::ack, .open = {}};
  }
  if (payload[0] != messageOpen) return base::fail("unknown dcep message");
  if (payload.size() < openHeaderBytes) return base::fail("truncated dcep open");

  const std::uint8_t type = payload[1];
  const std::uint32_t reliability = be::load32(&payload[4]);
  const std::size_t labelLen = be::load16(&payload[8]);
  const std::size_t protocolLen = be::load16(&payload[10]);
  // Trailing bytes are an error just as a short text is: labelLen 4 with protocolLen 0 requires
  // exactly the header plus 4 bytes.
  if (payload.size() != openHeaderBytes + labelLen + protocolLen) return base::fail("malformed dcep open");

  Parsed p{.type = Type::open, .open = {}};
  auto& init = p.open.init;
  init.ordered = (type & channelUnorderedBit) == 0;
  // With the unordered bit masked off, the base type remains; an unknown base type rejects the
  // whole open.
  switch (type & ~channelUnorderedBit) {
    case channelReliable:
      break;  // the reliability parameter is ignored
    case channelPartialReliableRexmit:
      init.maxRetransmits = reliability;
      break;
    case channelPartialReliableTimed:
      init.maxPacketLifeTime = std::chrono::milliseconds(reliability);
      break;
    default:
      return base::fail("unknown data channel type");
  }
  p.open.priority = be::load16(&payload[2]);
  const auto* text = reinterpret_cast<const char*>(payload.data()) + openHeaderBytes;
  p.open.label.assign(text, labelLen);
  init.protocol.assign(text + labelLen, protocolLen);
  // The texts are copied first, then checked; invalid UTF-8 in either fails the whole message.
  if (!base::validUTF8(p.open.label) || !base::validUTF8(init.protocol)) return base::fail("dcep text not utf-8");
  return p;
}

Ppid ppidFor(bool binary, std::size_t size) {
  if (binary) return size == 0 ? Ppid::emptyBinary : Ppid::binary;
  return size == 0 ? Ppid::emptyString : Ppid::string;
}

std::span<const std::uint8_t> wirePayload(std::span<const std::uint8_t> message) {
  // A user message of zero bytes goes out as a single zero byte; the identifier ppidFor chose
  // tells the receiver to drop it.
  if (message.empty()) return {&zeroByte, 1};
  return message;
}

base::Result<Message> decodeMessage(std::uint32_t ppid, std::span<const std::uint8_t> payload) {
  const auto bytes = [&] { return std::string(reinterpret_cast<const char*>(payload.data()), payload.size()); };
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::string: return Message{.binary = false, .data = bytes()};
    case Ppid::binary: return Message{.binary = true, .data = bytes()};
    // The one-byte filler of an empty message carries nothing.
    case Ppid::emptyString: return Message{.binary = false, .data = {}};
    case Ppid::emptyBinary: return Message{.binary = true, .data = {}};
    // Control messages belong to parse; one arriving here is an error.
    case Ppid::dcep: return base::fail("dcep message on user path");
  }
  return base::fail("unknown ppid");
}

}  // namespace quillmar::rtc::dcep
