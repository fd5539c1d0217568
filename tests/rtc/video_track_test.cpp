/*
 * Checks VideoTrack against a simulated browser end. A Wire builds the track with a send callback
 * and a clock it controls, decrypts whatever the track sends with a matching SRTP session, and
 * protects RTCP the way a browser would before handing it back through receiveRtcp. Tests write
 * encoder packets, then inspect the parsed RTP and the raw RTCP gathered in the Wire's vectors.
 * connect must come first: before it, after close, or without an answer, writeRTP fails.
 */
#include "rtc/video_track.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "rtc/big_endian.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace quillmar::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Both ends build sessions from these same keys, the track with false and the browser with true,
// so each can unprotect what the other protects.
SrtpKeys fixedKeys() {
  SrtpKeys k;
  k.profile = SrtpProfile::aes128CmSha1_80;
  k.clientKey.assign(16, 1);
  k.clientSalt.assign(14, 2);
  k.serverKey.assign(16, 3);
  k.serverSalt.assign(14, 4);
  return k;
}

// Version 2, payload type 96, SSRC 0x11223344, then 50 payload bytes that depend only on seq, so a
// retransmission can be checked against encoderPacket(seq, 0) from offset 12.
Bytes encoderPacket(std::uint16_t seq, std::uint32_t timestamp, bool marker = false) {
  Bytes p = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96), 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  be::store16(&p[2], seq);
  be::store32(&p[4], timestamp);
  for (int i = 0; i < 50; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
  return p;
}

// The track as the host sees it, and a browser's end of the wire: what the
// track sent, decrypted, and RTCP protected as the browser would.
struct Wire {
  // track is the last member, so the mutex, sessions and vectors its callbacks touch already exist
  // when it is built.
  explicit Wire(std::optional<sdp::VideoAnswer> answer = defaultAnswer())
      : track(std::move(answer), [this](std::span<const std::uint8_t> d) { return deliver(d); }, [this] { return now; }) {}

  static sdp::VideoAnswer defaultAnswer() {
    sdp::VideoAnswer a;
    a.payloadType = 106;
    a.ssrc = 0xcafebabe;
    a.transportWideCc = 4;
    a.cname = "quillmar";
    return a;
  }

  void connect() { track.connect(std::move(*SrtpSession::create(fixedKeys(), false))); }

  base::Result<void> deliver(std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    // The browser's side: it was the DTLS client.
    if (d.size() > 1 && d[1] >= 192 && d[1] <= 223) {
      // Second bytes 192 to 223 are RTCP packet types, such as 200 for a sender report; anything
      // else is taken as RTP.
      auto plain = browser->unprotectRtcp(d);
      if (plain) rtcp.push_back(*plain);
    } else {
      // A packet lost on the way: the browser never sees it, so its retransmission is no replay.
      if (lose.erase(be::load16(&d[2]))) return {};
      auto plain = browser->unprotectRtp(d);
      EXPECT_TRUE(plain) << plain.error().text();
      if (plain) rtp.push_back(*RtpPacket::parse(*plain));
    }
    return {};
  }

  void fromBrowser(const Bytes& compound) { track.receiveRtcp(*browserOut->protectRtcp(compound)); }

  std::unique_ptr<SrtpSession> browser = std::move(*SrtpSession::create(fixedKeys(), true));
  std::unique_ptr<SrtpSession> browserOut = std::move(*SrtpSession::create(fixedKeys(), true));
  // The track reads this as its clock; tests advance it by hand to cross the report interval.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  std::mutex mu;
  std::set<std::uint16_t> lose;
  std::vector<RtpPacket> rtp;
  std::vector<Bytes> rtcp;
  VideoTrack track;
};

TEST(VideoTrack, SendsWithOurIdentityAndATransportNumberEach) {
  Wire w;
  EXPECT_FALSE(w.track.writeRTP(encoderPacket(1, 100))) << "no keys yet";
  w.connect();
  ASSERT_TRUE(w.track.writeRTP(encoderPacket(500, 9000)));
  ASSERT_TRUE(w.track.writeRTP(encoderPacket(501, 9000, true)));
  EXPECT_FALSE(w.track.writeRTP(Bytes{1, 2, 3})) << "not RTP";
  ASSERT_EQ(w.rtp.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = w.rtp[i];
    // The encoder's payload type 96 and SSRC 0x11223344 are replaced by the answer's 106 and
    // 0xcafebabe, while its sequence numbers pass through.
    EXPECT_EQ(p.payloadType(), 106);
    EXPECT_EQ(p.ssrc(), 0xcafebabeu);
    EXPECT_EQ(p.sequenceNumber(), 500 + i);
    // The one-byte extension with id 4 carries 0, then 1.
    const auto b = p.bytes();
    // Bit 0x10 flags an extension; after the 12-byte header and 4-byte extension header, byte 16
    // holds id 4 and length minus one, so the value is bytes 17 and 18.
    EXPECT_EQ(b[0] & 0x10, 0x10);
    EXPECT_EQ(b[16], 4 << 4 | 1);
    EXPECT_EQ(be::load16(&b[17]), i);
  }
  EXPECT_TRUE(w.rtp[1].marker());
}

TEST(VideoTrack, AnswersNacksFromRecentPackets) {
  Wire w;
  w.connect();
  w.lose = {65534, 65535, 0};
  // Sequences 65530 through 9 wrap past zero, 16 packets in all, and the three in lose are dropped
  // on their first delivery.
  for (std::uint16_t s = 65530; s != 10; ++s) ASSERT_TRUE(w.track.writeRTP(encoderPacket(s, s * 3000u)));
  const auto sent = w.rtp.size();
  // NACK for 65534 with the next two (bit 0, bit 1), and 4000 that never went.
  Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe, 0xff, 0xfe, 0x00, 0x03};
  nack.insert(nack.end(), {0x81, 205, 0, 3, 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe, 0x0f, 0xa0, 0, 0});
  w.fromBrowser(nack);
  // Each NACK's PID and mask follow sender SSRC 1 and media SSRC 0xcafebabe; 4000 was never
  // written, so only three packets come back.
  ASSERT_EQ(w.rtp.size(), sent + 3);
  std::vector<std::uint16_t> resent;
  for (std::size_t i = sent; i < w.rtp.size(); ++i) {
    resent.push_back(w.rtp[i].sequenceNumber());
    const auto original = encoderPacket(w.rtp[i].sequenceNumber(), 0);
    EXPECT_TRUE(std::equal(w.rtp[i].payload().begin(), w.rtp[i].payload().end(), original.begin() + 12));
  }
  EXPECT_EQ(resent, (std::vector<std::uint16_t>{65534, 65535, 0}));
}

TEST(VideoTrack, HandsRtcpToTheReaderAndReportsOncePerSecond) {
  Wire w;
  w.connect();
  ASSERT_TRUE(w.track.writeRTP(encoderPacket(1, 90000, true)));
  ASSERT_EQ(w.rtcp.size(), 1u) << "the first packet brings the first report";
  w.now += 500ms;
  ASSERT_TRUE(w.track.writeRTP(encoderPacket(2, 90000 + 45000, true)));
  // 500 ms after the first report is too soon; at 1100 ms the next write brings the second.
  EXPECT_EQ(w.rtcp.size(), 1u);
  w.now += 600ms;
  ASSERT_TRUE(w.track.writeRTP(encoderPacket(3, 90000 + 99000, true)));
  ASSERT_EQ(w.rtcp.size(), 2u);
  const auto& sr = w.rtcp[1];
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(be::load32(&sr[4]), 0xcafebabeu);
  EXPECT_EQ(be::load32(&sr[16]), 90000u + 99000) << "the RTP time of the newest frame, sent at once";
  // Three packets sent; the octet count is 3 × 50 payload bytes, leaving out headers and the
  // extension.
  EXPECT_EQ(be::load32(&sr[20]), 3u);
  EXPECT_EQ(be::load32(&sr[24]), 150u);

  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe};
  w.fromBrowser(pli);
  auto got = w.track.readRTCP(base::background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pli);
  auto summary = parseRtcp(*got, 0xcafebabe);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->keyFrameRequest());

  // Forged or garbled RTCP never reaches the reader.
  Bytes forged = *w.browserOut->protectRtcp(pli);
  // Flipping one bit breaks authentication, so receiveRtcp drops the packet and the read below
  // times out after 50 ms.
  forged[5] ^= 1;
  w.track.receiveRtcp(forged);
  auto [ctx, cancel] = base::withTimeout(base::background(), 50ms);
  EXPECT_FALSE(w.track.readRTCP(ctx));

  w.track.close();
  EXPECT_FALSE(w.track.readRTCP(base::background()));
  EXPECT_FALSE(w.track.writeRTP(encoderPacket(4, 1)));
}

TEST(VideoTrack, UnboundTrackSendsNothing) {
  // Without an answer the track stays unbound, and writes fail even once keys are set.
  Wire w(std::nullopt);
  w.connect();
  EXPECT_FALSE(w.track.bound());
  EXPECT_FALSE(w.track.writeRTP(encoderPacket(1, 1)));
  EXPECT_TRUE(w.rtp.empty());
}

}  // namespace
}  // namespace quillmar::rtc
