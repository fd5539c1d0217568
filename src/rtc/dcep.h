#pragma once
// The data channel establishment protocol (RFC 8832) and the payload
// protocol identifiers of WebRTC data channels (RFC 8831).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/data_channel.h"

namespace quillmar::rtc::dcep {

// SCTP payload protocol identifiers.
enum class Ppid : std::uint32_t {
  dcep = 50,
  string = 51,
  binary = 53,
  emptyString = 56,
  emptyBinary = 57,
};

inline constexpr std::uint8_t messageOpen = 0x03;
inline constexpr std::uint8_t messageAck = 0x02;

// Channel types of DATA_CHANNEL_OPEN; the 0x80 bit means unordered.
inline constexpr std::uint8_t channelReliable = 0x00;
inline constexpr std::uint8_t channelPartialReliableRexmit = 0x01;
inline constexpr std::uint8_t channelPartialReliableTimed = 0x02;
inline constexpr std::uint8_t channelUnorderedBit = 0x80;

inline constexpr std::size_t openHeaderBytes = 12;

struct Open {
  std::string label;
  DataChannelInit init;  // ordered, limits, protocol
  std::uint16_t priority = 256;  // "normal" in RFC 8831's scale

  bool operator==(const Open&) const = default;
};

// Fails when the label or protocol is longer than 65535 bytes or both limits
// are set.
base::Result<std::vector<std::uint8_t>> encodeOpen(const Open& open);
std::vector<std::uint8_t> encodeAck();

enum class Type { open, ack };

struct Parsed {
  Type type = Type::ack;
  Open open;  // for Type::open
};

// One PPID 50 payload. Strict: exact lengths, known channel types, UTF-8
// label and protocol.
base::Result<Parsed> parse(std::span<const std::uint8_t> payload);

// A user message's PPID. SCTP cannot carry an empty message, so empty ones use
// their own PPIDs and a one-byte payload.
Ppid ppidFor(bool binary, std::size_t size);
// The bytes to put on the wire for a message of this size: the message
// itself, or one zero byte when it is empty.
std::span<const std::uint8_t> wirePayload(std::span<const std::uint8_t> message);

// A received user message back into a Message; fails for PPID 50 and the
// PPIDs we do not speak (among them the deprecated partial ones, 52 and 54).
base::Result<Message> decodeMessage(std::uint32_t ppid, std::span<const std::uint8_t> payload);

}  // namespace quillmar::rtc::dcep
