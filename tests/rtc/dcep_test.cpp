/*
 * Tests the DCEP codec: the byte layout of DATA_CHANNEL_OPEN and its parse round trip, the
 * one-byte ACK, and the exact error text for each malformed input. It also covers what the encoder
 * refuses, the PPIDs chosen per message kind, and how data messages, including empty ones, survive
 * the wire via wirePayload and decodeMessage.
 */
#include "rtc/dcep.h"

#include <gtest/gtest.h>

namespace quillmar::rtc::dcep {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte 1 sets the channel type: 0x00 reliable, 0x01 rexmit, 0x02 timed, plus 0x80 for unordered. A
// priority of 256 encodes as 01 00, and 1500 ms as 00 00 05 DC. A lifetime of 0 ms still selects
// the timed type 0x82, so presence, not value, picks the type.
TEST(Dcep, OpenLayoutIsByteExact) {
  // RFC 8832 section 5.1: type, channel type, priority (16), reliability
  // parameter (32), label length (16), protocol length (16), label, protocol.
  const struct {
    const char* name;
    Open open;
    Bytes header;
  } cases[] = {
      {"reliable ordered", Open{"ctl", {}, 256},
       {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {"reliable unordered", Open{"ctl", {.ordered = false, .maxRetransmits = {}, .maxPacketLifeTime = {}, .protocol = ""}, 0},
       {0x03, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {"rexmit", Open{"ctl", {.ordered = true, .maxRetransmits = 5, .maxPacketLifeTime = {}, .protocol = ""}, 512},
       {0x03, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00}},
      {"rexmit unordered",
       Open{"ctl", {.ordered = false, .maxRetransmits = 0x01020304, .maxPacketLifeTime = {}, .protocol = ""}, 128},
       {0x03, 0x81, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04, 0x00, 0x03, 0x00, 0x00}},
      {"timed",
       Open{"ctl", {.ordered = true, .maxRetransmits = {}, .maxPacketLifeTime = std::chrono::milliseconds(1500), .protocol = ""}, 1024},
       {0x03, 0x02, 0x04, 0x00, 0x00, 0x00, 0x05, 0xDC, 0x00, 0x03, 0x00, 0x00}},
      {"timed unordered with protocol",
       Open{"ctl", {.ordered = false, .maxRetransmits = {}, .maxPacketLifeTime = std::chrono::milliseconds(0), .protocol = "json"}, 256},
       {0x03, 0x82, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = encodeOpen(c.open);
    ASSERT_TRUE(wire.has_value());
    // The expected wire is the 12-byte header followed by the label and then the protocol, with no
    // padding.
    Bytes want = c.header;
    auto tail = bytesOf(c.open.label + c.open.init.protocol);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(*wire, want);

    auto back = parse(*wire);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->type, Type::open);
    EXPECT_EQ(back->open, c.open);
  }
}

// Type 0x00 with a reliability parameter of 7 still parses as reliable and ordered. For a reliable
// channel the parameter is dropped.
TEST(Dcep, ReliableChannelIgnoresReliabilityParameter) {
  Bytes wire{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 'x'};
  auto p = parse(wire);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->open.init.reliable());
  EXPECT_TRUE(p->open.init.ordered);
}

TEST(Dcep, BrowserLabels) {
  // The empty label and non-ASCII UTF-8 must round-trip byte for byte.
  for (const char* label : {"marshbeacon-control-v1", "marshbeacon-frames-v1", "quillmar-files-v1", "", "ünïcødé"}) {
    SCOPED_TRACE(label);
    Open o{label, {}, 256};
    auto wire = encodeOpen(o);
    ASSERT_TRUE(wire.has_value());
    auto back = parse(*wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->open.label, label);
  }
}

TEST(Dcep, Ack) {
  EXPECT_EQ(encodeAck(), Bytes{0x02});
  auto p = parse(Bytes{0x02});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, Type::ack);
}

// good holds label "ab" (length 2 at bytes 8 and 9) and protocol "p" (length 1 at bytes 10 and
// 11), 15 bytes in all. with() changes a single byte. Byte 8 set to 0xFF makes the label length
// 0xFF02. Byte 12 is the first label byte and byte 14 the protocol byte. 0xC0 is a lead byte with
// no continuation. Eleven bytes fall short of the fixed 12-byte header.
TEST(Dcep, RejectsMalformed) {
  const Bytes good{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'p'};
  ASSERT_TRUE(parse(good).has_value());
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  const struct {
    const char* name;
    Bytes wire;
    const char* error;
  } cases[] = {
      {"empty", {}, "empty dcep message"},
      {"unknown type", {0x04}, "unknown dcep message"},
      {"ack with payload", {0x02, 0x00}, "malformed dcep ack"},
      {"truncated header", Bytes(good.begin(), good.begin() + 11), "truncated dcep open"},
      {"label runs past end", Bytes(good.begin(), good.end() - 1), "malformed dcep open"},
      {"trailing bytes", [&] { Bytes b = good; b.push_back('z'); return b; }(), "malformed dcep open"},
      {"huge label length", with(8, 0xFF), "malformed dcep open"},
      {"unknown channel type", with(1, 0x03), "unknown data channel type"},
      {"unknown unordered type", with(1, 0x83), "unknown data channel type"},
      {"stray type bits", with(1, 0x40), "unknown data channel type"},
      {"label not utf-8", with(12, 0xFF), "dcep text not utf-8"},
      {"protocol not utf-8", with(14, 0xC0), "dcep text not utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.wire);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.error);
  }
}

// A channel cannot have both a retransmit limit and a lifetime. The label length field is 16 bits,
// so 65535 characters fit and 65536 do not.
TEST(Dcep, EncodeRefusesWhatCannotBeWritten) {
  Open both{"x", {.ordered = true, .maxRetransmits = 1, .maxPacketLifeTime = std::chrono::milliseconds(1), .protocol = ""}, 0};
  EXPECT_FALSE(encodeOpen(both).has_value());
  Open longLabel{std::string(65536, 'a'), {}, 0};
  EXPECT_FALSE(encodeOpen(longLabel).has_value());
  Open maxLabel{std::string(65535, 'a'), {}, 0};
  EXPECT_TRUE(encodeOpen(maxLabel).has_value());
}

// Empty messages take their own PPIDs, 56 and 57, instead of 51 and 53. The numeric values are
// checked so the mapping matches what peers send.
TEST(Dcep, Ppids) {
  EXPECT_EQ(static_cast<std::uint32_t>(Ppid::dcep), 50u);
  const struct {
    bool binary;
    std::size_t size;
    Ppid ppid;
  } cases[] = {
      {false, 5, Ppid::string},
      {false, 0, Ppid::emptyString},
      {true, 5, Ppid::binary},
      {true, 0, Ppid::emptyBinary},
  };
  for (const auto& c : cases) EXPECT_EQ(ppidFor(c.binary, c.size), c.ppid);
  EXPECT_EQ(static_cast<std::uint32_t>(Ppid::string), 51u);
  EXPECT_EQ(static_cast<std::uint32_t>(Ppid::binary), 53u);
  EXPECT_EQ(static_cast<std::uint32_t>(Ppid::emptyString), 56u);
  EXPECT_EQ(static_cast<std::uint32_t>(Ppid::emptyBinary), 57u);
}

TEST(Dcep, MessagesRoundTripThroughTheWire) {
  const Message cases[] = {
      {false, "hello"}, {true, std::string("\x00\x01\xFF", 3)}, {false, ""}, {true, ""},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.data.size());
    const auto* raw = reinterpret_cast<const std::uint8_t*>(m.data.data());
    // decodeMessage relies on the PPID, not the payload length, to restore an empty message and
    // its binary flag.
    const auto payload = wirePayload({raw, m.data.size()});
    EXPECT_FALSE(payload.empty());  // SCTP cannot send nothing
    const auto ppid = ppidFor(m.binary, m.data.size());
    auto back = decodeMessage(static_cast<std::uint32_t>(ppid), payload);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
}

TEST(Dcep, RefusesOtherPpids) {
  const Bytes one{0x41};
  // Only the four message PPIDs decode to data. 50 is the DCEP control PPID and is refused as a
  // message.
  for (std::uint32_t ppid : {0u, 50u, 52u, 54u, 58u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(ppid);
    EXPECT_FALSE(decodeMessage(ppid, one).has_value());
  }
}

}  // namespace
}  // namespace quillmar::rtc::dcep
