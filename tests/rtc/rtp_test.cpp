/*
 * Tests the RTP packet reader and writer and the RTCP compound parser against byte strings built
 * by hand. Small helpers (packet, header, word, reportBlock, transportFeedback) write big-endian
 * wire bytes, so each case shows only what it changes. The RTP tests check parsed header fields,
 * the exact bytes serialize produces, refusal of malformed packets, and wrap-around ordering of
 * sequence numbers and timestamps. parseRtcp is always given our SSRC (ours), so the RTCP tests
 * can check that feedback about other sources is dropped, that malformed compounds are refused,
 * and that a written sender report parses back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace quillmar::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet as an encoder sends it: version 2, marker, PT 96, seq 0xfffe,
// timestamp 0x01020304, SSRC 0x11223344, then `rest`.
Bytes packet(std::uint8_t first, const Bytes& rest) {
  // The first byte comes from the caller because it holds the version, padding, extension and
  // CSRC-count bits. The second byte, 0x80 | 96, sets the marker bit and payload type 96. For
  // example, 0x80 is version 2 with no flags, and 0x91 would add the extension bit and one CSRC.
  Bytes p = {first, 0x80 | 96, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// Each case switches on one header feature, and the payload must come out the same once that
// feature is skipped. 0x81 means one CSRC, so the four bytes 0,0,0,9 are skipped. 0x90 sets the
// extension bit, and its length word 1 covers 0x10 0xff 0 0. 0xa0 sets padding, and the last byte
// 3 removes 0 0 3, which leaves 0x65 0x01.
TEST(RtpPacket, ParsesHeaderAndFindsThePayload) {
  const struct {
    const char* name;
    Bytes bytes;
    Bytes payload;
  } cases[] = {
      {"plain", packet(0x80, {0x65, 0xaa}), {0x65, 0xaa}},
      {"one CSRC", packet(0x81, {0, 0, 0, 9, 0x65}), {0x65}},
      {"extension of one word", packet(0x90, {0xbe, 0xde, 0, 1, 0x10, 0xff, 0, 0, 0x65}), {0x65}},
      {"padding", packet(0xa0, {0x65, 0x01, 0, 0, 3}), {0x65, 0x01}},
  };
  for (const auto& c : cases) {
    auto p = RtpPacket::parse(c.bytes);
    // ASSERT rather than EXPECT, because the checks below dereference p and would crash on an
    // error.
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_TRUE(p->marker()) << c.name;
    EXPECT_EQ(p->payloadType(), 96) << c.name;
    EXPECT_EQ(p->sequenceNumber(), 0xfffe) << c.name;
    EXPECT_EQ(p->timestamp(), 0x01020304u) << c.name;
    EXPECT_EQ(p->ssrc(), 0x11223344u) << c.name;
    EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), c.payload) << c.name;
  }
}

// One fault per case. The short case is 11 bytes, one less than the fixed 12-byte header. 0x40
// carries version 1. 0x82 asks for two CSRC words but only one follows. The cut extension lacks
// its length field. An extension length of 2 words needs 8 bytes, but only 4 follow. A padding
// count of 0 is refused. A padding count of 9 exceeds the 2 bytes after the header.
TEST(RtpPacket, RefusesWhatDoesNotFit) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"short", Bytes(11, 0x80)},
      {"version 1", packet(0x40, {0x65})},
      {"CSRCs past the end", packet(0x82, {0, 0, 0, 1})},
      {"extension header cut", packet(0x90, {0xbe, 0xde})},
      {"extension past the end", packet(0x90, {0xbe, 0xde, 0, 2, 0, 0, 0, 0})},
      {"padding of zero", packet(0xa0, {0x65, 0})},
      {"padding past the header", packet(0xa0, {0x65, 9})},
  };
  for (const auto& c : cases) EXPECT_FALSE(RtpPacket::parse(c.bytes)) << c.name;
}

// 0xb1 is version 2 with padding, extension and one CSRC. The incoming one-byte-header element
// 0x30 (id 3, one byte, value 7) is replaced by 0x31 (id 3, two bytes) carrying 0x1234. The
// arguments show up in the output as payload type 102, SSRC 0xcafebabe, extension id 3 and value
// 0x1234.
TEST(RtpPacket, SerializeSetsOurIdentityAndOneTransportNumber) {
  // The encoder's own extension goes; CSRCs, marker, numbering and padding stay.
  auto p = RtpPacket::parse(packet(0xb1, {0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x30, 7, 0, 0, 0x65, 0x66, 0, 2}));
  ASSERT_TRUE(p);
  p->setSequenceNumber(0x0102);
  p->setTimestamp(0xa0b0c0d0);
  // The second byte keeps the parsed marker bit (0x80) and takes the new payload type. Sequence
  // number and timestamp come from the setters above.
  const Bytes out = p->serialize(102, 0xcafebabe, 3, 0x1234);
  const Bytes want = {0xb1, 0x80 | 102, 0x01, 0x02, 0xa0, 0xb0, 0xc0, 0xd0, 0xca, 0xfe, 0xba, 0xbe,
                      0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x31, 0x12, 0x34, 0, 0x65, 0x66, 0, 2};
  EXPECT_EQ(out, want);
  auto again = RtpPacket::parse(out);
  ASSERT_TRUE(again);
  // The final byte 2 is the padding count, so reparsing strips 0 2 and leaves 0x65 0x66.
  EXPECT_EQ(Bytes(again->payload().begin(), again->payload().end()), (Bytes{0x65, 0x66}));

  // Without a negotiated extension the header has none.
  const Bytes bare = p->serialize(102, 1, 0, 0);
  // 0xa1 is 0xb1 with the extension bit cleared; padding and the CSRC count stay. The size is 12
  // header bytes + one CSRC word + 4 bytes of payload and padding.
  EXPECT_EQ(bare[0], 0xa1);
  EXPECT_EQ(bare.size(), 12u + 4 + 4);
}

// Comparisons are modular. 0 follows 0xffff because it lies one step past it, equal values are not
// later, and a distance of exactly half the 32-bit range is not counted as later.
TEST(RtpNumbers, WrapAround) {
  EXPECT_TRUE(sequenceLater(0, 0xffff));
  EXPECT_FALSE(sequenceLater(0xffff, 0));
  EXPECT_FALSE(sequenceLater(5, 5));
  EXPECT_TRUE(timestampLater(3, 0xfffffff0u));
  EXPECT_FALSE(timestampLater(0x80000000u, 0));  // half way round counts as earlier
}

// RTCP ------------------------------------------------------------------

constexpr std::uint32_t ours = 0xcafebabe;

// Builds the RTCP common header: version 2 in the top bits with a count or format in the low five,
// then the packet type, then the length as words minus one, big-endian. For example, header(2,
// 201, 14) gives 0x82, 201, 0, 13.
Bytes header(std::uint8_t countOrFormat, std::uint8_t type, std::size_t words) {
  return {static_cast<std::uint8_t>(0x80 | countOrFormat), type, static_cast<std::uint8_t>((words - 1) >> 8),
          static_cast<std::uint8_t>(words - 1)};
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Writes v big-endian. word(0x00010203) gives 0, 1, 2, 3.
Bytes word(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// Builds a 24-byte report block: SSRC, a fraction-lost byte, then a 24-bit cumulative-lost field.
// 0xfffffe reads as -2 in two's complement. Then extended highest sequence, jitter, and two more
// words.
Bytes reportBlock(std::uint32_t ssrc, std::uint8_t fraction) {
  Bytes b = word(ssrc);
  append(b, {fraction, 0xff, 0xff, 0xfe});  // cumulative lost -2
  append(b, word(0x00010203));
  append(b, word(7));
  append(b, word(0x11112222));
  append(b, word(0x00008000));
  return b;
}

// The RR length 2 + 12 is the header and sender-SSRC words plus two blocks of six words. FIR
// (format 4) names its target in the FCI, so its media SSRC is 0. The NACK has PID 0xfffe and mask
// 0x8001: bit 0 adds 0xffff, and bit 15 adds 0xfffe + 16, which wraps to 0x000e. REMB's (3 << 2) |
// 1 is exponent 3 plus the top mantissa bits 01; with 0x00 0x10 that makes mantissa 0x10010.
TEST(Rtcp, ReadsWhatABrowserSendsAVideoSender) {
  // RR about another source and ours, PLI, FIR for ours, a NACK, REMB, SDES.
  Bytes c = header(2, 201, 2 + 12);
  append(c, word(1));
  append(c, reportBlock(0x5555, 200));
  append(c, reportBlock(ours, 40));
  append(c, header(1, 206, 3));
  append(c, word(1));
  append(c, word(ours));
  append(c, header(4, 206, 5));
  append(c, word(1));
  append(c, word(0));
  append(c, word(ours));
  append(c, word(0x07000000));
  append(c, header(1, 205, 4));
  append(c, word(1));
  append(c, word(ours));
  append(c, {0xff, 0xfe, 0x80, 0x01});  // 0xfffe, then +1 and +16
  append(c, header(15, 206, 6));
  append(c, word(1));
  append(c, word(0));
  append(c, {'R', 'E', 'M', 'B', 1, (3 << 2) | 0x1, 0x00, 0x10});  // (0x10010) << 3
  append(c, word(ours));
  append(c, header(1, 202, 2));
  append(c, word(1));

  auto s = parseRtcp(c, ours);
  ASSERT_TRUE(s) << s.error().text();
  // Only the block about ours is kept, so the block with fraction 200 about 0x5555 is dropped.
  ASSERT_EQ(s->reports.size(), 1u);
  EXPECT_EQ(s->reports[0].fractionLost, 40);
  EXPECT_EQ(s->reports[0].cumulativeLost, -2);
  EXPECT_EQ(s->reports[0].highestSequence, 0x00010203u);
  EXPECT_TRUE(s->pictureLoss);
  EXPECT_TRUE(s->fullIntra);
  EXPECT_TRUE(s->keyFrameRequest());
  EXPECT_EQ(s->nacks, (std::vector<std::uint16_t>{0xfffe, 0xffff, 0x000e}));
  EXPECT_EQ(s->remb, std::optional<std::uint64_t>(0x10010ull << 3));
}

// Every item names 0x5555, and the RR with count 0 carries no blocks. Parsing succeeds but keeps
// nothing.
TEST(Rtcp, FeedbackAboutAnotherSourceIsSkipped) {
  Bytes c = header(0, 201, 2);
  append(c, word(1));
  append(c, header(1, 206, 3));
  append(c, word(1));
  append(c, word(0x5555));
  append(c, header(1, 205, 4));
  append(c, word(1));
  append(c, word(0x5555));
  append(c, word(0x00010000));
  auto s = parseRtcp(c, ours);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->keyFrameRequest());
  EXPECT_TRUE(s->nacks.empty());
  EXPECT_TRUE(s->reports.empty());
}

// Transport-wide feedback for 0xfffe..: one of each chunk kind.
Bytes transportFeedback() {
  // The length written here is placeholder bytes; c[2] and c[3] are overwritten after padding,
  // once the real size is known.
  Bytes c = header(15, 205, 0);  // length set below
  append(c, word(1));
  append(c, word(ours));
  append(c, {0xff, 0xfe, 0x00, 20});  // base 0xfffe, 20 packets
  append(c, {0xff, 0xff, 0xfe, 3});   // reference -2 (x 64 ms), feedback count 3
  // Run: 5 x small delta.
  append(c, {0x20 | 0x00, 0x05});
  // One-bit vector, 14 symbols: 1 0 1 1 0 0 0 0 0 0 0 0 0 1.
  append(c, {0x80 | 0x2c, 0x01});
  // Two-bit vector, 7 symbols, only 1 used: large delta, then nothing.
  append(c, {0xc0 | 0x20, 0x00});
  // Deltas in 250 us: packets 0-4, then 5, 7, 8 and 18 (small), then 19 (large, -1 ms).
  append(c, {4, 4, 4, 4, 4});
  append(c, {8, 0, 1, 2});
  append(c, {0xff, 0xfc});  // -4 (-1 ms)
  while (c.size() % 4) c.push_back(0);
  const std::size_t words = c.size() / 4;
  c[2] = static_cast<std::uint8_t>((words - 1) >> 8);
  c[3] = static_cast<std::uint8_t>(words - 1);
  return c;
}

// Chunk trace: the run gives packets 0-4 small deltas. The one-bit vector's low 14 bits,
// 10110000000001, cover packets 5-18. The two-bit vector's first symbol, 10, marks packet 19 as a
// large delta. That is 20 packets in all.
TEST(Rtcp, TransportWideFeedbackGivesEachPacketsArrival) {
  auto s = parseRtcp(transportFeedback(), ours);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->transportFeedback.size(), 1u);
  const auto& f = s->transportFeedback[0];
  EXPECT_EQ(f.base, 0xfffe);
  EXPECT_EQ(f.feedbackCount, 3);
  // The reference time is in units of 64 ms, so -2 becomes -128000 us.
  EXPECT_EQ(f.referenceUs, -2 * 64000);
  ASSERT_EQ(f.packets.size(), 20u);
  // Sequence numbers count up from base 0xfffe, so index 2 wraps to 0.
  EXPECT_EQ(f.packets[2].sequence, 0);  // wrapped
  const bool received[20] = {1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  std::int64_t t = f.referenceUs;
  // Deltas are in 250 us units: 4 is 1000, 8 is 2000, 1 is 250, 2 is 500, and the large -4 is
  // -1000. Missing packets add 0, so t does not move across them.
  const std::int64_t deltas[20] = {1000, 1000, 1000, 1000, 1000, 2000, 0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500, -1000};
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(f.packets[i].received, received[i]) << i;
    t += deltas[i];
    if (received[i]) {
      EXPECT_EQ(f.packets[i].arrivalUs, t) << i;
    }
  }
}

TEST(Rtcp, RefusesMalformedCompounds) {
  // The original is 37 bytes padded to 40, and its deltas start at byte 26. Cutting 8 bytes leaves
  // 6 of the 11 delta bytes, and the length is rewritten so only the deltas are missing.
  Bytes truncatedFeedback = transportFeedback();
  truncatedFeedback.resize(truncatedFeedback.size() - 8);
  truncatedFeedback[3] = static_cast<std::uint8_t>(truncatedFeedback.size() / 4 - 1);
  Bytes longRun = transportFeedback();
  // Byte 20 is the first chunk. 0x20 0x40 is a run-length chunk of small deltas with length 64.
  longRun[20] = 0x20, longRun[21] = 0x40;  // run of 64 in a 20-packet feedback
  Bytes paddedEarly = header(0, 201, 2);
  // Sets the padding bit on the first packet of a two-packet compound. The expected refusal shows
  // padding is accepted only on the last packet.
  paddedEarly[0] |= 0x20;
  append(paddedEarly, word(1));
  append(paddedEarly, header(0, 201, 2));
  append(paddedEarly, word(1));
  // The count says one report block, but the length of 2 words holds only the header and sender
  // SSRC.
  Bytes shortRr = header(1, 201, 2);
  append(shortRr, word(1));
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"version 1", {0x40, 201, 0, 0}},
      {"length past the end", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"report block missing", shortRr},
      {"padding before the last packet", paddedEarly},
      {"feedback deltas cut", truncatedFeedback},
      {"run longer than the count", longRun},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseRtcp(c.bytes, ours)) << c.name;
}

TEST(Rtcp, SenderReportReadsBackAsACompound) {
  // The expected bytes give the field order: SSRC, 64-bit NTP time, RTP timestamp 90000
  // (0x00015f90), packet count 12, and octet count 3400 (0x0d48).
  SenderReport sr{ours, 0x0102030405060708ull, 90000, 12, 3400};
  const Bytes c = writeSenderReport(sr, "quillmar");
  ASSERT_EQ(c.size() % 4, 0u);
  // The length byte 6 means 7 words, so the sender report fills the first 28 bytes with no report
  // blocks.
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 28),
            (Bytes{0x80, 200, 0, 6, 0xca, 0xfe, 0xba, 0xbe, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0x5f, 0x90, 0, 0, 0, 12,
                   0, 0, 0x0d, 0x48}));
  // SDES: chunk of SSRC, CNAME item, a terminating zero.
  EXPECT_EQ(c[29], 202);
  EXPECT_EQ(c[36], 1);
  EXPECT_EQ(c[37], 8);
  EXPECT_EQ(std::string(c.begin() + 38, c.begin() + 46), "quillmar");
  EXPECT_EQ(c[46], 0);
  auto s = parseRtcp(c, ours);
  ASSERT_TRUE(s) << s.error().text();
  // The SR has report count 0, so the parsed compound carries no reports.
  EXPECT_TRUE(s->reports.empty());
}

}  // namespace
}  // namespace quillmar::rtc
