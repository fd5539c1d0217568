// The pure pieces of the H.264 track: the numbering that keeps the track one
// stream across encoder restarts, picture completeness of RFC 6184 payloads,
// the bit rate by quality, loss step and estimate, and when a bit-rate
// change restarts the encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/video.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using Payload = std::vector<std::uint8_t>;

// Builds a minimal RTP packet: byte 0x80 is version 2 with no padding, extension or CSRCs, then
// the marker bit over payload type 96, the big-endian sequence and timestamp, and a fixed SSRC,
// followed by the payload. The default payload starts with 0x41, NAL type 1, a non-IDR slice.
rtc::RtpPacket rtp(std::uint16_t sequence, std::uint32_t timestamp, bool marker = false,
                   Payload payload = {0x41, 0x9a}) {
  std::vector<std::uint8_t> b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                 static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                                 static_cast<std::uint8_t>(timestamp >> 24), static_cast<std::uint8_t>(timestamp >> 16),
                                 static_cast<std::uint8_t>(timestamp >> 8), static_cast<std::uint8_t>(timestamp),
                                 0x12, 0x34, 0x56, 0x78};
  b.insert(b.end(), payload.begin(), payload.end());
  // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros only work in
  // functions that return void.
  auto p = rtc::RtpPacket::parse(b);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// --- Numbering ---------------------------------------------------------------

struct Out {
  // The two numbers a packet carries after the numbering rewrote it. The defaulted equality lets
  // EXPECT_EQ compare whole results, and PrintTo makes a failure show both numbers.
  std::uint16_t sequence;
  std::uint32_t timestamp;
  bool operator==(const Out&) const = default;
};
void PrintTo(const Out& o, std::ostream* os) { *os << "{seq " << o.sequence << ", ts " << o.timestamp << "}"; }

class Numbering : public ::testing::Test {
 protected:
  // Gives the numbering a packet carrying the encoder's own numbers as if it were sent `at` after
  // the track started. Returns what was written into the packet in place.
  Out send(std::uint16_t sequence, std::uint32_t timestamp, Clock::duration at) {
    auto p = rtp(sequence, timestamp);
    numbering.rewrite(p, start + at);
    return {p.sequenceNumber(), p.timestamp()};
  }

  const Clock::time_point start = Clock::now();
  // The drawn sequence number is 65533, so the first packet gets 65534 and the third wraps to 0.
  // This lets every test cross the 16-bit wrap early.
  videoNumbering numbering{start, 65533};
};

TEST_F(Numbering, FirstRunStartsAfterTheDrawnNumberAndAtTheVideoClock) {
  // 1.5 s after the video started is 135,000 ticks of 90 kHz.
  EXPECT_EQ(send(9000, 77, 1500ms), (Out{65534, 135000}));
  // The encoder's own numbers only move the track's by the same amounts,
  // through the 16-bit wrap.
  EXPECT_EQ(send(9001, 77 + 3000, 1510ms), (Out{65535, 138000}));
  // The encoder moved its sequence by 1 and its timestamp by 0, so the track goes from 65535 to 0
  // and keeps 138,000.
  EXPECT_EQ(send(9002, 77 + 3000, 1520ms), (Out{0, 138000}));
  // The encoder skipped 9003, so the track skips 1 as well, landing on 2. Its timestamp grew by
  // 3,000, giving 141,000.
  EXPECT_EQ(send(9004, 77 + 6000, 1530ms), (Out{2, 141000}));
  // The last numbers are those of the newest packet written, here the fourth.
  EXPECT_EQ(numbering.lastSequence(), 2);
  EXPECT_EQ(numbering.lastTimestamp(), 141000u);
}

TEST_F(Numbering, AnEncoderTimestampWrapStaysContinuous) {
  send(1, 4294967000u, 1s);
  // 4,294,967,000 + 3,000 wraps past 2^32 to 2,704. The difference taken modulo 2^32 is still
  // 3,000, so the track gets 90,000 at 1 s plus 3,000.
  EXPECT_EQ(send(2, 4294967000u + 3000, 1s), (Out{65535, 90000 + 3000}));
}

TEST_F(Numbering, AReorderedPacketDoesNotMoveTheLastNumbers) {
  send(10, 1000, 1s);
  send(12, 7000, 1s);
  // Packet 11 arrives after 12 and still gets its own place by the same offsets: 65535 and 93,000,
  // between 65534/90,000 and 0/96,000.
  EXPECT_EQ(send(11, 4000, 1s), (Out{65535, 93000}));
  // Because packet 11 is older than packet 12, the last numbers stay at packet 12's 0 and 96,000.
  EXPECT_EQ(numbering.lastSequence(), 0);
  EXPECT_EQ(numbering.lastTimestamp(), 96000u);
}

TEST_F(Numbering, ARestartContinuesAfterTheLastPacket) {
  send(100, 0, 1s);
  send(101, 3000, 1s);
  send(102, 6000, 1s);  // last: sequence 0, timestamp 96,000
  ASSERT_EQ(numbering.lastTimestamp(), 96000u);

  // The new encoder starts from its own random numbers 10 ms later: the clock
  // says 90,900, earlier than the last picture, so it goes right after it.
  numbering.newRun();
  // 1,010 ms of 90 kHz is 90,900, below the last 96,000. The new run therefore starts one tick and
  // one number after the last packet, at 96,001 and 1.
  EXPECT_EQ(send(40000, 123456789, 1010ms), (Out{1, 96001}));
  // Later packets of a run keep that run's offsets: the encoder's +3,000 gives 99,001.
  EXPECT_EQ(send(40001, 123456789 + 3000, 1020ms), (Out{2, 99001}));

  // Much later the clock is ahead of the stream, and wins.
  numbering.newRun();
  // 10 s is 900,000 ticks, later than 99,001, so the clock value is used. The sequence still
  // continues from 2 to 3.
  EXPECT_EQ(send(7, 5, 10s), (Out{3, 900000}));
}

TEST_F(Numbering, TheNotEarlierRuleFollowsTheTimestampWrap) {
  // The 90 kHz clock passes 2^32 after 47,721.86 s; "later" is wrap order.
  send(1, 0, 20000s);
  numbering.newRun();
  // 40,000 s is 3,600,000,000 ticks, later than the 1,800,000,000 of the first run at 20,000 s, so
  // the clock is used.
  EXPECT_EQ(send(1, 0, 40000s), (Out{65535, 3600000000u}));
  numbering.newRun();
  // 47,722 s × 90,000 is 4,294,980,000. Minus 2^32 (4,294,967,296), that leaves 12,704.
  const auto wrapped = 47722s;
  EXPECT_EQ(send(500, 0, wrapped), (Out{0, 12704})) << "12,704 is later than 3,600,000,000";

  // This moves the last timestamp to 12,704 + 1,000,000 and the last sequence to 1.
  send(501, 1000000, wrapped);  // 1,012,704: ahead of the clock a second later (102,704)
  numbering.newRun();
  // One second after `wrapped`, the clock reads 12,704 + 90,000 = 102,704, earlier than 1,012,704.
  // The run therefore continues right after it, at 1,012,705 and sequence 2.
  EXPECT_EQ(send(9, 9, wrapped + 1s), (Out{2, 1012705}));
}

// --- Picture completeness ---------------------------------------------------

// RFC 6184 units with NRI 3: SPS, PPS, IDR slice, non-IDR slice.
const Payload sps = {0x67, 0x42, 0xe0, 0x2a};
// The low five bits of each first byte give the H.264 NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR) and 0x41 is 1 (non-IDR slice).
const Payload pps = {0x68, 0xce, 0x3c, 0x80};
const Payload idr = {0x65, 0x88, 0x84, 0x00};
const Payload slice = {0x41, 0x9a, 0x02};

// Builds a STAP-A: the 0x78 header (type 24) followed by each unit, each one preceded by its size
// as a 16-bit big-endian number.
Payload stapA(const std::vector<Payload>& units) {
  Payload p = {0x78};
  for (const auto& u : units) {
    p.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    p.push_back(static_cast<std::uint8_t>(u.size()));
    p.insert(p.end(), u.begin(), u.end());
  }
  return p;
}
// One FU-A fragment of an IDR slice (NRI 3).
Payload fu(std::uint8_t header, std::uint8_t indicator = 0x7c) { return {indicator, header, 0xab, 0xcd}; }
// 0x7c is an FU-A indicator (type 28). In the FU header, 0x80 marks the start, 0x40 marks the end
// and the low bits carry type 5. So 0x85 is the first fragment, 0x05 a middle one and 0x45 the
// last.
const Payload fuFirst = fu(0x85), fuMiddle = fu(0x05), fuLast = fu(0x45);

// One packet of a scripted sequence; writeFails makes follow report a failed write for it.
struct Sent {
  std::uint16_t sequence;
  std::uint32_t timestamp;
  bool marker;
  Payload payload;
  bool writeFails = false;
};

// Feeds every packet, in order, to one shared h264FrameProgress together with its write result.
// Collects whether each call announced a whole picture.
std::vector<bool> follow(const std::vector<Sent>& packets) {
  h264FrameProgress progress;
  std::vector<bool> out;
  for (const auto& s : packets) {
    const base::Result<void> written =
        s.writeFails ? base::Result<void>(base::fail("write failed")) : base::Result<void>();
    out.push_back(progress.forwarded(rtp(s.sequence, s.timestamp, s.marker, s.payload), written));
  }
  return out;
}

// announced holds one expected answer for each packet, in the same order.
struct PictureCase {
  std::string name;
  std::vector<Sent> packets;
  std::vector<bool> announced;
};

class Pictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Pictures, AnnouncesOnlyWholePictures) {
  std::vector<bool> got = follow(GetParam().packets);
  EXPECT_EQ(got, GetParam().announced);
}

// A gap in sequence numbers, a failed write, a fragment left open, an interrupted fragment or a
// forbidden-bit unit all keep the current picture from being announced. A later complete picture
// after a clean start still is announced. A second marker for the same timestamp is not announced
// again, and parameter sets alone never make a picture.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Pictures,
    ::testing::Values(
        PictureCase{"single_slice", {{1, 90, true, idr}}, {true}},
        PictureCase{"fragmented_idr", {{1, 90, false, fuFirst}, {2, 90, false, fuMiddle}, {3, 90, true, fuLast}},
                    {false, false, true}},
        PictureCase{"parameter_sets_then_fragmented_idr",
                    {{1, 90, false, stapA({sps, pps})},
                     {2, 90, false, fuFirst},
                     {3, 90, false, fuMiddle},
                     {4, 90, true, fuLast}},
                    {false, false, false, true}},
        PictureCase{"lost_middle_fragment_then_a_whole_picture",
                    {{1, 90, false, fuFirst}, {3, 90, true, fuLast}, {4, 180, false, fuFirst}, {5, 180, true, fuLast}},
                    {false, false, false, true}},
        PictureCase{"gap_before_a_picture",
                    {{1, 90, true, slice}, {3, 180, true, slice}, {4, 270, true, slice}},
                    {true, false, true}},
        PictureCase{"failed_write", {{1, 90, false, fuFirst}, {2, 90, true, fuLast, true}, {3, 180, true, idr}},
                    {false, false, true}},
        PictureCase{"parameter_sets_alone", {{1, 90, true, stapA({sps, pps})}}, {false}},
        PictureCase{"fragment_left_open", {{1, 90, false, fuFirst}, {2, 90, true, fuMiddle}}, {false, false}},
        PictureCase{"single_unit_inside_a_fragment",
                    {{1, 90, false, fuFirst}, {2, 90, true, slice}, {3, 180, true, slice}},
                    {false, false, true}},
        PictureCase{"fragment_changes_type",
                    {{1, 90, false, fuFirst}, {2, 90, true, fu(0x41)}, {3, 180, true, slice}},
                    {false, false, true}},
        PictureCase{"start_and_end_in_one_fragment", {{1, 90, true, fu(0xc5)}}, {false}},
        PictureCase{"forbidden_bit", {{1, 90, true, {0xe5, 0x88}}, {2, 180, true, idr}}, {false, true}},
        PictureCase{"marker_twice_in_one_picture", {{1, 90, true, slice}, {2, 90, true, slice}}, {true, false}}),
    [](const auto& info) { return info.param.name; });

// accepted is what acceptPayload returns for the payload alone. hasPicture is whether that payload
// completed a slice.
struct PayloadCase {
  std::string name;
  Payload payload;
  bool accepted;
  bool hasPicture;
};

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, AcceptsWellFormedUnits) {
  // Each case starts a fresh progress, so a middle or end fragment arrives with no open start.
  h264FrameProgress progress;
  EXPECT_EQ(progress.acceptPayload(GetParam().payload), GetParam().accepted);
  EXPECT_EQ(progress.hasPicture, GetParam().hasPicture);
}

// Adds one byte after the last unit, too short to hold a unit's 16-bit size.
Payload withTrailingByte(Payload p) {
  p.push_back(0x00);
  return p;
}

// Only unit types 1 to 23, STAP-A (24) and FU-A (28) are accepted. A STAP-A must hold whole units
// of at least two bytes that fill it exactly, none with the forbidden bit and none of them a
// STAP-A. An FU-A needs a payload byte after its header, a start before middle or end, and a
// fragmented type other than 0 or 24.
INSTANTIATE_TEST_SUITE_P(
    Units, Payloads,
    ::testing::Values(PayloadCase{"empty", {}, false, false}, PayloadCase{"one_byte", {0x65}, false, false},
                      PayloadCase{"idr", idr, true, true}, PayloadCase{"non_idr", slice, true, true},
                      PayloadCase{"sps", sps, true, false}, PayloadCase{"type_23", {0x17, 0x00}, true, false},
                      PayloadCase{"type_0", {0x00, 0x00}, false, false},
                      PayloadCase{"type_25_stap_b", {0x19, 0x00, 0x00}, false, false},
                      PayloadCase{"type_26", {0x1a, 0x00}, false, false},
                      PayloadCase{"type_27", {0x1b, 0x00}, false, false},
                      PayloadCase{"type_29_fu_b", {0x1d, 0x85, 0x00}, false, false},
                      PayloadCase{"type_30", {0x1e, 0x00}, false, false},
                      PayloadCase{"type_31", {0x1f, 0x00}, false, false},
                      PayloadCase{"forbidden_bit", {0x85, 0x00}, false, false},
                      PayloadCase{"fu_too_short", {0x7c, 0x85}, false, false},
                      PayloadCase{"fu_of_type_0", fu(0x80), false, false},
                      PayloadCase{"fu_of_type_24", fu(0x98), false, false},
                      PayloadCase{"fu_middle_without_start", fuMiddle, false, false},
                      PayloadCase{"fu_end_without_start", fuLast, false, false},
                      PayloadCase{"stap_parameter_sets", stapA({sps, pps}), true, false},
                      PayloadCase{"stap_with_slice", stapA({sps, pps, idr}), true, true},
                      PayloadCase{"stap_header_only", {0x78, 0x00}, false, false},
                      PayloadCase{"stap_trailing_byte", withTrailingByte(stapA({sps})), false, false},
                      PayloadCase{"stap_unit_of_one_byte", {0x78, 0x00, 0x01, 0x67, 0x00, 0x02, 0x68, 0xce}, false,
                                  false},
                      PayloadCase{"stap_size_past_the_end", {0x78, 0x00, 0x05, 0x67, 0x42}, false, false},
                      PayloadCase{"stap_unit_forbidden_bit", stapA({{0xe7, 0x42}}), false, false},
                      PayloadCase{"stap_nested", stapA({{0x78, 0x00}}), false, false},
                      PayloadCase{"stap_unit_type_0", stapA({sps, {0x00, 0x01}}), false, false}),
    [](const auto& info) { return info.param.name; });

TEST(FragmentState, TracksTheOpenUnitAndClosesItOnTheEnd) {
  h264FrameProgress progress;
  ASSERT_TRUE(progress.acceptPayload(fuFirst));
  // fragment rebuilds the open unit's NAL header: the indicator's top three bits (0x60) with the
  // FU type 5, giving 0x65.
  EXPECT_EQ(progress.fragment, 0x65);
  EXPECT_FALSE(progress.hasPicture) << "a slice counts once its last fragment is in";
  EXPECT_FALSE(progress.acceptPayload(fuFirst)) << "a second start while one is open";
  // Indicator 0x5c carries a different NRI from the open unit's 0x7c, so the fragment is refused.
  EXPECT_FALSE(progress.acceptPayload(fu(0x05, 0x5c))) << "another NRI";
  EXPECT_FALSE(progress.acceptPayload(stapA({sps}))) << "an aggregate while one is open";
  // None of the refused payloads closed or reset the open unit, so its middle and end are still
  // accepted.
  ASSERT_TRUE(progress.acceptPayload(fuMiddle));
  ASSERT_TRUE(progress.acceptPayload(fuLast));
  // Zero means no fragmented unit is open.
  EXPECT_EQ(progress.fragment, 0);
  EXPECT_TRUE(progress.hasPicture);
}

// --- Bit rate ------------------------------------------------------------------

TEST(BandwidthPreset, TargetsByQualityAndStep) {
  // Each step lowers the target by an eighth of the step-0 rate. For fast, 20,000 / 8 is 2,500, so
  // step 6 gives 20,000 − 15,000 = 5,000, a quarter.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> table = {
      {"saver", {6000, 5250, 4500, 3750, 3000, 2250, 1500}},
      {"smooth", {12000, 10500, 9000, 7500, 6000, 4500, 3000}},
      {"fast", {20000, 17500, 15000, 12500, 10000, 7500, 5000}},
  };
  const std::map<std::string, std::int64_t> fps = {{"saver", 10}, {"smooth", 30}, {"fast", 60}};
  for (const auto& [quality, targets] : table) {
    for (int step = 0; step <= 6; ++step) {
      // An estimate of 0 places no cap, as the estimate test below shows.
      const auto p = videoBandwidthPreset(quality, step, 0);
      EXPECT_EQ(p.Kbps, targets[static_cast<std::size_t>(step)]) << quality << " step " << step;
      EXPECT_EQ(p.FPS, fps.at(quality));
      EXPECT_EQ(p.Width, 1920);
      EXPECT_EQ(p.Height, 1080);
    }
  }
}

TEST(BandwidthPreset, UnknownQualityIsSaverAndStepsAreClamped) {
  // An unknown quality falls back to saver: 10 fps and 6,000 kbit/s at step 0.
  EXPECT_EQ(videoBandwidthPreset("turbo", 0, 0).FPS, 10);
  EXPECT_EQ(videoBandwidthPreset("", 0, 0).Kbps, 6000);
  EXPECT_EQ(videoBandwidthPreset("Fast", 0, 0).Kbps, 6000) << "names are exact";
  // Steps are clamped to 0 through 6: −3 acts as 0, and 9 acts as 6.
  EXPECT_EQ(videoBandwidthPreset("fast", -3, 0).Kbps, 20000);
  EXPECT_EQ(videoBandwidthPreset("fast", 9, 0).Kbps, 5000);
}

TEST(BandwidthPreset, EstimateCapsAtEightyPercentWithAFloor) {
  struct Case {
    std::int64_t estimate;
    std::int64_t kbps;
  };
  // The estimate is in bit/s. The cap is 80 % of it in kbit/s, rounded down and raised to at least
  // 250. For example, 2,000,000 × 0.8 is 1,600 kbit/s, while 200,000 × 0.8 is 160, which the floor
  // lifts to 250. Estimates of zero or below mean no cap, and INT64_MAX still leaves the step
  // target.
  for (const auto& c : std::vector<Case>{
           {2000000, 1600},
           {200000, 250},
           {1, 250},
           {1249999, 999},  // 999.9992 kbit/s, rounded down
           {25000000, 20000},  // the cap is above the target
           {0, 20000},
           {-5, 20000},
           {INT64_MAX, 20000},
       }) {
    EXPECT_EQ(videoBandwidthPreset("fast", 0, c.estimate).Kbps, c.kbps) << "estimate " << c.estimate;
  }
  // 7,000,000 bit/s caps at 5,600 kbit/s, above step 6's 5,000, so 5,000 wins.
  EXPECT_EQ(videoBandwidthPreset("fast", 6, 7000000).Kbps, 5000) << "the smaller of step target and cap";
}

// --- Loss step -----------------------------------------------------------------

struct LossCase {
  // Starts at step from, feeds ticks of loss out of 256 (−1 is a tick with no report), then checks
  // the step and both run counters.
  std::string name;
  int from;
  std::vector<std::int32_t> ticks;
  int step, clean, lossy;
};

class LossSteps : public ::testing::TestWithParam<LossCase> {};

// As the cases show, a lossy tick (16/256 or more) lengthens the lossy run, and three of them in a
// row raise the step and clear both counters. A clean tick (4/256 or less) lengthens the clean
// run, and ten of them lower the step, wrapping the count even at step 0. Anything between 5 and
// 15 resets both runs. Each kind of tick resets the other run, and a tick with no report changes
// nothing. The step never goes above 6.
TEST_P(LossSteps, MoveWithRunsOfTicks) {
  videoLossStep s;
  // Only the step is preset; both counters start from their defaults.
  s.step = GetParam().from;
  for (auto loss : GetParam().ticks) s.tick(loss);
  EXPECT_EQ(s.step, GetParam().step);
  EXPECT_EQ(s.cleanTicks, GetParam().clean);
  EXPECT_EQ(s.lossyTicks, GetParam().lossy);
}

std::vector<std::int32_t> times(int n, std::int32_t loss) {
  return std::vector<std::int32_t>(static_cast<std::size_t>(n), loss);
}
// Joins two tick lists so a case can be written as runs.
std::vector<std::int32_t> operator+(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 26/256 is 10 % loss.
INSTANTIATE_TEST_SUITE_P(
    Ticks, LossSteps,
    ::testing::Values(
        LossCase{"three_lossy", 0, times(3, 26), 1, 0, 0},
        LossCase{"two_lossy", 0, times(2, 26), 0, 0, 2},
        LossCase{"nine_lossy", 0, times(9, 26), 3, 0, 0},
        LossCase{"lossy_at_16", 0, times(3, 16), 1, 0, 0},
        LossCase{"no_report_keeps_the_row", 0, times(2, 26) + times(1, -1) + times(1, 26), 1, 0, 0},
        LossCase{"middling_breaks_the_row", 0, times(2, 26) + times(1, 15) + times(1, 26), 0, 0, 1},
        LossCase{"middling_at_5", 0, times(9, 0) + times(1, 5) + times(1, 0), 0, 1, 0},
        LossCase{"clean_breaks_the_row", 0, times(2, 26) + times(1, 4) + times(1, 26), 0, 0, 1},
        LossCase{"never_above_6", 0, times(30, 255), 6, 0, 0},
        LossCase{"clean_at_0_stays_0", 0, times(25, 0), 0, 5, 0},
        LossCase{"from_2_ten_clean", 2, times(10, 4), 1, 0, 0},
        LossCase{"from_2_clean_row_across_no_report", 2, times(9, 0) + times(3, -1) + times(11, 0), 0, 0, 0},
        LossCase{"from_2_lossy_breaks_clean", 2, times(9, 0) + times(1, 200) + times(9, 0), 2, 9, 0}),
    [](const auto& info) { return info.param.name; });

// --- Restarts for bit rate -------------------------------------------------------

TEST(RestartForBitrate, NothingBeforeTheFirstFrame) {
  // The count starts at 2 so the test can show that, with no first frame, neither a drop nor a
  // rise touches it.
  int count = 2;
  EXPECT_FALSE(shouldRestartForBitrate(std::nullopt, Clock::now(), 20000, 1000, count));
  EXPECT_FALSE(shouldRestartForBitrate(std::nullopt, Clock::now(), 1000, 20000, count));
  EXPECT_EQ(count, 2);
}

TEST(RestartForBitrate, ALargeDropActsAfterASecond) {
  const auto first = Clock::now();
  int count = 0;
  // 14,999 is below three quarters of 20,000, a large drop. A drop acts only once a full second
  // has passed since the first frame.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 999ms, 20000, 14999, count));
  EXPECT_TRUE(shouldRestartForBitrate(first, first + 1s, 20000, 14999, count));
  // Only a drop strictly below three quarters counts.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 10s, 20000, 15000, count)) << "exactly three quarters";
}

TEST(RestartForBitrate, ALargeRiseMustHoldForThreeTicksAndThreeSeconds) {
  const auto first = Clock::now();
  int count = 0;
  // 12,000 × 5/4 = 15,000: only more than that counts.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 1s, 12000, 15001, count));
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 2s, 12000, 15001, count));
  // The third rising tick leaves count at 3, but a rise also needs three seconds since the first
  // frame.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 2500ms, 12000, 15001, count)) << "three ticks, too early";
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(shouldRestartForBitrate(first, first + 3s, 12000, 15001, count));

  count = 0;
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 4s, 12000, 20000, count));
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 5s, 12000, 20000, count));
  // A tick at exactly five quarters resets the count to 0, so the rise must start over.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 6s, 12000, 15000, count)) << "a quarter more breaks the row";
  EXPECT_EQ(count, 0);
  // After the reset, this rising tick only brings count back to 1.
  EXPECT_FALSE(shouldRestartForBitrate(first, first + 7s, 12000, 20000, count));
}

// The ticker's own sum of the pieces: loss raises the step, which lowers the
// wanted rate, which restarts the encoder once it is far enough below.
TEST(RestartForBitrate, TenPercentLossRestartsFastAtTwelveAndAHalfMegabits) {
  const auto first = Clock::now();
  const auto running = videoBandwidthPreset("fast", 0, 0);
  ASSERT_EQ(running.Kbps, 20000);
  videoLossStep loss;
  int count = 0;
  std::vector<std::int64_t> wanted;
  std::vector<bool> restart;
  // Each tick reports 10 % loss, so the step rises on ticks 3, 6 and 9, and the wanted rate falls
  // by 2,500 each time.
  for (int tick = 1; tick <= 9; ++tick) {
    loss.tick(26);
    const auto w = videoBandwidthPreset("fast", loss.step, 0);
    wanted.push_back(w.Kbps);
    // The running encoder stays at 20,000. Ticks 6 to 8 want 15,000, exactly three quarters, so no
    // restart. Tick 9 wants 12,500, which is below three quarters, so it restarts.
    restart.push_back(shouldRestartForBitrate(first, first + std::chrono::seconds(tick), running.Kbps, w.Kbps, count));
  }
  EXPECT_THAT(wanted, ElementsAre(20000, 20000, 17500, 17500, 17500, 15000, 15000, 15000, 12500));
  EXPECT_THAT(restart, ElementsAre(false, false, false, false, false, false, false, false, true));
}

}  // namespace
}  // namespace quillmar::host
