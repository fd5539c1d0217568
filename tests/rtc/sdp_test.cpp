/*
 * Tests the SDP reader and writer used to agree on a data channel and an optional H.264 send line
 * with browsers. Recorded offers under tests/rtc/offers are parsed and checked field by field.
 * Answers written by writeAnswer from a fixed local transport are parsed back with parseAnswer, so
 * the checks inspect structure rather than text. A small hand-written offer, minimalOffer, is
 * edited one line at a time to reach each rejection message, default and size bound. chooseVideo,
 * hasH264Offer and the candidate parser and formatter each get their own table of cases.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include "support/paths.h"

namespace quillmar::rtc::sdp {
namespace {

std::string readOffer(const std::string& name) {
  // Binary mode keeps CRLF line endings as recorded. An unreadable file yields an empty string,
  // which ParsesBrowserOffers asserts against.
  std::ifstream in(testing::sourcePath("tests/rtc/offers/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not scanned again and cannot loop. The "two ufrags" case relies on this, since its replacement
  // begins with the text it replaces.
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Splits on CRLF only. A final segment without CRLF is still kept, and a trailing CRLF adds no
// empty element. For example, "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find("\r\n", pos);
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 2;
  }
  return out;
}

LocalTransport ourTransport() {
  LocalTransport t;
  t.iceUfrag = "QmHost01";
  t.icePwd = "qM4pW0rdQm4pW0rdQm4pW0rd";
  t.fingerprint.algorithm = "sha-256";
  for (int i = 0; i < 32; ++i) t.fingerprint.digest.push_back(static_cast<std::uint8_t>(i * 7));
  Candidate c;
  c.foundation = "1";
  c.priority = 2130706431;
  c.ip = base::parseIP("192.168.1.10");
  c.address = "192.168.1.10";
  c.port = 50123;
  t.candidates.push_back(c);
  t.sessionId = 42;
  return t;
}

// Expected values for one recorded file. dataIndex is the application m-line's position in media,
// candidates is the count after bundled duplicates merge, and videoCodecs is the number of codecs
// on the video line.
struct BrowserOffer {
  const char* file;
  std::size_t mediaCount;
  std::size_t dataIndex;
  const char* dataMid;
  const char* ufrag;
  const char* pwd;
  std::uint64_t maxMessageSize;
  std::size_t candidates;
  bool endOfCandidates;
  bool h264;
  std::size_t videoCodecs;
};

// Safari lists the data channel first (index 0, mid "0"); the other two list it second.
const BrowserOffer browserOffers[] = {
    // file            media data mid  ufrag        pwd                                  max-msg     cands eoc    h264  codecs
    {"chromium.sdp",   2,    1,   "1", "Ab3x",      "P6wVjLJTnHf2IqEQ2W6Mq5Zf",          262144,     3,    false, true, 23},
    {"firefox.sdp",    2,    1,   "1", "9a8b7c6d",  "e4b1a7f0c2d3e5f6a7b8c9d0e1f2a3b4",  1073741823, 3,    true,  true, 11},
    {"safari.sdp",     2,    0,   "0", "kL9q",      "y3Rt6uVwXz1A2bC3dE4fG5hI",          262144,     3,    false, true, 13},
};

// All three files share the checks below: bundle of "0" and "1", trickle, actpass, one 32-byte
// sha-256 fingerprint, and SCTP port 5000. Only the table columns differ.
TEST(Sdp, ParsesBrowserOffers) {
  for (const auto& b : browserOffers) {
    SCOPED_TRACE(b.file);
    const auto text = readOffer(b.file);
    ASSERT_FALSE(text.empty());
    auto offer = parseOffer(text);
    ASSERT_TRUE(offer.has_value()) << offer.error().text();
    ASSERT_EQ(offer->media.size(), b.mediaCount);
    EXPECT_EQ(offer->dataMedia, b.dataIndex);
    EXPECT_EQ(offer->dataChannelMedia().mid, b.dataMid);
    EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1"}));
    const auto& t = offer->transport;
    EXPECT_EQ(t.iceUfrag, b.ufrag);
    EXPECT_EQ(t.icePwd, b.pwd);
    EXPECT_EQ(t.iceOptions, std::vector<std::string>{"trickle"});
    EXPECT_EQ(t.setup, Setup::actpass);
    ASSERT_EQ(t.fingerprints.size(), 1u);
    EXPECT_EQ(t.fingerprints[0].algorithm, "sha-256");
    EXPECT_EQ(t.fingerprints[0].digest.size(), 32u);
    EXPECT_EQ(t.sctpPort, 5000);
    EXPECT_EQ(t.maxMessageSize, b.maxMessageSize);
    // Bundled m-lines repeat the same candidates; they count once.
    EXPECT_EQ(t.candidates.size(), b.candidates);
    EXPECT_EQ(t.endOfCandidates, b.endOfCandidates);
    EXPECT_EQ(hasH264Offer(*offer), b.h264);

    // The video line is found by kind rather than by index, because its position differs between
    // browsers.
    const auto video = std::find_if(offer->media.begin(), offer->media.end(), [](const Media& m) { return m.kind == "video"; });
    ASSERT_NE(video, offer->media.end());
    EXPECT_EQ(video->direction, Direction::recvonly);
    EXPECT_TRUE(video->rtcpMux);
    EXPECT_EQ(video->codecs.size(), b.videoCodecs);
    EXPECT_FALSE(video->extmaps.empty());
  }
}

// Recorded from Chromium 156 in the interop tests' namespace: a data-channel
// only offer whose one host candidate is an mDNS name, or with host addresses
// exposed, a UDP and a TCP candidate.
TEST(Sdp, RecordedChromiumOffersAnswerAsTheInteropTestsNeed) {
  struct Case {
    const char* file;
    // A candidate whose address is an mDNS name has no parsed ip, so the offer with one mDNS host
    // counts 0 usable.
    std::size_t usableCandidates;  // UDP with an address
  };
  for (const auto& c : {Case{"chromium-recorded.sdp", 0}, Case{"chromium-recorded-exposed.sdp", 1}}) {
    SCOPED_TRACE(c.file);
    auto offer = parseOffer(readOffer(c.file));
    ASSERT_TRUE(offer.has_value()) << offer.error().text();
    ASSERT_EQ(offer->media.size(), 1u);
    EXPECT_TRUE(offer->dataChannelMedia().isDataChannel());
    EXPECT_EQ(offer->transport.maxMessageSize, 262144u);
    EXPECT_FALSE(hasH264Offer(*offer));
    const auto usable = std::count_if(offer->transport.candidates.begin(), offer->transport.candidates.end(),
                                      [](const Candidate& k) { return k.ip && k.transport == "udp"; });
    EXPECT_EQ(static_cast<std::size_t>(usable), c.usableCandidates);
    LocalTransport local;
    local.iceUfrag = "abcd";
    local.icePwd = "0123456789abcdefghijklmn";
    // The offer's own fingerprint is reused only so the answer carries a well-formed one.
    local.fingerprint = offer->transport.fingerprints[0];
    auto answer = parseAnswer(writeAnswer(*offer, local));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    // An actpass offer is answered active, and the bundle holds just the data line's mid.
    EXPECT_EQ(answer->transport.setup, Setup::active);
    EXPECT_EQ(answer->bundle, std::vector<std::string>{"0"});
  }
}

TEST(Sdp, ReadsChromiumDetails) {
  auto offer = parseOffer(readOffer("chromium.sdp"));
  ASSERT_TRUE(offer.has_value());
  const auto& video = offer->media[0];
  ASSERT_GE(video.codecs.size(), 8u);
  // Codec order follows the m-line's payload list. Index 6 is payload 102, the H.264 line with
  // packetization mode 1.
  const auto& h264 = video.codecs[6];  // payload 102
  EXPECT_EQ(h264.payloadType, 102);
  EXPECT_EQ(h264.name, "H264");
  EXPECT_EQ(h264.clockRate, 90000u);
  EXPECT_EQ(h264.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  // Feedback values keep their offered order and their parameters, such as "ccm fir" and "nack
  // pli".
  EXPECT_EQ(h264.feedback, (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  EXPECT_EQ(video.extmaps[3].id, 4);
  EXPECT_EQ(video.extmaps[3].uri, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");

  const auto& c = offer->transport.candidates;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].address, "6b1e9d6c-0b8e-4d5a-9f0e-3c6e1a2b4c5d.local");
  EXPECT_FALSE(c[0].ip.has_value());
  EXPECT_EQ(c[0].type, CandidateType::host);
  EXPECT_EQ(c[1].type, CandidateType::srflx);
  EXPECT_EQ(c[1].ip, base::parseIP("203.0.113.7"));
  EXPECT_EQ(c[1].relatedAddress, "0.0.0.0");
  EXPECT_EQ(c[1].relatedPort, 0);
  EXPECT_EQ(c[2].transport, "tcp");
  EXPECT_EQ(c[2].port, 9);
}

TEST(Sdp, FirefoxSessionLevelFingerprintAndTagCandidates) {
  auto offer = parseOffer(readOffer("firefox.sdp"));
  ASSERT_TRUE(offer.has_value());
  // Only the session carries the fingerprint, only the first m-line the
  // candidates; both reach the data channel's transport.
  EXPECT_TRUE(offer->dataChannelMedia().fingerprints.empty());
  EXPECT_TRUE(offer->dataChannelMedia().candidates.empty());
  EXPECT_EQ(offer->transport.candidates[0].transport, "udp");  // "UDP" read case-insensitively
  EXPECT_EQ(offer->dataChannelMedia().direction, Direction::sendrecv);
  EXPECT_EQ(offer->media[0].ssrcs, std::vector<std::uint32_t>{2795467418u});
  // originUsername is the o= line's username field, kept verbatim.
  EXPECT_EQ(offer->originUsername, "mozilla...THIS_IS_SDPARTA-115.6.0");
}

TEST(Sdp, LineEndingsDoNotMatter) {
  for (const auto& b : browserOffers) {
    SCOPED_TRACE(b.file);
    const auto crlf = readOffer(b.file);
    auto a = parseOffer(crlf);
    // The same offer with bare LF endings must give equal values. An equal icePwd shows no stray
    // carriage return is left at the end of a line.
    auto c = parseOffer(replaceAll(crlf, "\r\n", "\n"));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(a->transport.candidates, c->transport.candidates);
    EXPECT_EQ(a->transport.icePwd, c->transport.icePwd);
    EXPECT_EQ(a->transport.fingerprints, c->transport.fingerprints);
  }
}

TEST(Sdp, AnswerToBrowserOffers) {
  const auto local = ourTransport();
  for (const auto& b : browserOffers) {
    SCOPED_TRACE(b.file);
    auto offer = parseOffer(readOffer(b.file));
    ASSERT_TRUE(offer.has_value());
    // No video argument is passed, so only the data line is accepted.
    const auto text = writeAnswer(*offer, local);

    // Every line ends in CRLF, and nothing else is in the text.
    EXPECT_TRUE(text.ends_with("\r\n"));
    // Together with the trailing CRLF, a lone bare LF would make these counts differ.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));

    auto answer = parseAnswer(text);
    ASSERT_TRUE(answer.has_value()) << answer.error().text() << "\n" << text;
    // The same m-lines in the same order, matched by mid.
    ASSERT_EQ(answer->media.size(), offer->media.size());
    for (std::size_t i = 0; i < offer->media.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answer->media[i].kind, offer->media[i].kind);
      EXPECT_EQ(answer->media[i].mid, offer->media[i].mid);
      EXPECT_EQ(answer->media[i].protocol, offer->media[i].protocol);
      // Every m-line other than the data channel's is answered as rejected, while kind, mid and
      // protocol mirror the offer.
      EXPECT_EQ(answer->media[i].rejected(), i != offer->dataMedia);
    }
    EXPECT_EQ(answer->dataMedia, offer->dataMedia);
    EXPECT_EQ(answer->bundle, std::vector<std::string>{offer->dataChannelMedia().mid});

    const auto& t = answer->transport;
    EXPECT_EQ(t.setup, Setup::active);
    EXPECT_EQ(t.iceUfrag, local.iceUfrag);
    EXPECT_EQ(t.icePwd, local.icePwd);
    ASSERT_EQ(t.fingerprints.size(), 1u);
    EXPECT_EQ(t.fingerprints[0], local.fingerprint);
    EXPECT_EQ(t.sctpPort, 5000);
    EXPECT_EQ(t.maxMessageSize, local.maxMessageSize);
    EXPECT_EQ(t.candidates, local.candidates);
    EXPECT_TRUE(t.endOfCandidates);
    // The default address is our candidate's.
    const auto l = lines(text);
    EXPECT_NE(std::find(l.begin(), l.end(), "m=application 50123 UDP/DTLS/SCTP webrtc-datachannel"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "c=IN IP4 192.168.1.10"), l.end());
  }
}

TEST(Sdp, AnswerRoleIsOppositeOfOffer) {
  const struct {
    const char* offered;
    sdp::Setup answered;
  } cases[] = {{"actpass", Setup::active}, {"passive", Setup::active}, {"active", Setup::passive}};
  const auto base = readOffer("safari.sdp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // Only the setup line of the Safari offer is changed, so any change in the answer comes from
    // the offered role.
    auto offer = parseOffer(replaceAll(base, "a=setup:actpass", std::string("a=setup:") + c.offered));
    ASSERT_TRUE(offer.has_value());
    auto answer = parseAnswer(writeAnswer(*offer, ourTransport()));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->transport.setup, c.answered);
  }
}

TEST(Sdp, OfferRoundTrip) {
  const auto local = ourTransport();
  auto offer = parseOffer(writeOffer(local));
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  ASSERT_EQ(offer->media.size(), 1u);
  EXPECT_EQ(offer->dataChannelMedia().mid, "0");
  EXPECT_EQ(offer->bundle, std::vector<std::string>{"0"});
  EXPECT_EQ(offer->transport.setup, Setup::actpass);
  EXPECT_EQ(offer->transport.candidates, local.candidates);
  EXPECT_FALSE(hasH264Offer(*offer));
  // An offer is not an answer.
  auto asAnswer = parseAnswer(writeOffer(local));
  ASSERT_FALSE(asAnswer.has_value());
  EXPECT_EQ(asAnswer.error().text(), "answer setup must be active or passive");
}

// A small offer in the shape browsers send; each rejection case edits it.
const std::string minimalOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=candidate:1 1 udp 2113937151 192.168.1.20 50000 typ host\r\n";

TEST(Sdp, MinimalOfferDefaults) {
  // In the defaults below, a missing sctp-port gives defaultSctpPort, and an explicit
  // max-message-size of 0 is kept as 0 rather than replaced by the default. Appended attribute
  // lines fall into the application section, since it is the last m-line.
  auto offer = parseOffer(minimalOffer);
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(offer->transport.maxMessageSize, defaultMaxMessageSize);  // absent: 64 KiB
  auto noPort = parseOffer(replaceAll(minimalOffer, "a=sctp-port:5000\r\n", ""));
  ASSERT_TRUE(noPort.has_value());
  EXPECT_EQ(noPort->transport.sctpPort, defaultSctpPort);
  auto unlimited = parseOffer(minimalOffer + "a=max-message-size:0\r\n");
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_EQ(unlimited->transport.maxMessageSize, 0u);
}

// Each case makes one edit, and the exact error text is compared. Notes: a wrong version reads as
// missing; port 0 on the application line counts as no application m-line; a 3-character ufrag and
// a 21-character password fail the credential check; sctp-port 70000 exceeds 16 bits. The
// duplicate case appends a video line that reuses mid 0.
TEST(Sdp, RejectsWhatWeCannotServe) {
  const auto fp256 =
      "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "missing version line"},
      {"no version", replaceAll(minimalOffer, "v=0\r\n", ""), "missing version line"},
      {"wrong version", replaceAll(minimalOffer, "v=0", "v=1"), "missing version line"},
      {"not sdp", "hello world\r\n", "malformed sdp line"},
      {"bad line", minimalOffer + "junk\r\n", "malformed sdp line"},
      {"upper-case type", minimalOffer + "A=x\r\n", "malformed sdp line"},
      {"control character", minimalOffer + "a=x\x01y\r\n", "malformed sdp line"},
      {"no application", replaceAll(minimalOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                    "m=video 9 UDP/TLS/RTP/SAVPF 96"),
       "no application m-line"},
      {"application rejected", replaceAll(minimalOffer, "m=application 9", "m=application 0"), "no application m-line"},
      {"old data channel format", replaceAll(minimalOffer, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
       "unsupported data channel transport"},
      {"no ufrag", replaceAll(minimalOffer, "a=ice-ufrag:abcd\r\n", ""), "missing ice credentials"},
      {"no pwd", replaceAll(minimalOffer, "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n", ""), "missing ice credentials"},
      {"short ufrag", replaceAll(minimalOffer, "ice-ufrag:abcd", "ice-ufrag:abc"), "invalid ice credentials"},
      {"short pwd", replaceAll(minimalOffer, "ice-pwd:abcdefghijklmnopqrstuvwx", "ice-pwd:abcdefghijklmnopqrstu"),
       "invalid ice credentials"},
      {"bad ufrag character", replaceAll(minimalOffer, "ice-ufrag:abcd", "ice-ufrag:ab\"d"), "invalid ice credentials"},
      {"two ufrags", replaceAll(minimalOffer, "a=ice-ufrag:abcd\r\n", "a=ice-ufrag:abcd\r\na=ice-ufrag:efgh\r\n"),
       "duplicate ice-ufrag"},
      {"no fingerprint", replaceAll(minimalOffer, std::string("a=fingerprint:sha-256 ") + fp256 + "\r\n", ""),
       "missing fingerprint"},
      {"sha-1 fingerprint",
       replaceAll(minimalOffer, std::string("sha-256 ") + fp256,
                  "sha-1 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13"),
       "unsupported fingerprint hash"},
      {"md5 fingerprint",
       replaceAll(minimalOffer, std::string("sha-256 ") + fp256, "md5 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F"),
       "unsupported fingerprint hash"},
      {"short digest", replaceAll(minimalOffer, fp256, "00:01:02"), "malformed fingerprint"},
      {"not hex", replaceAll(minimalOffer, "00:01:02:03", "00:01:0G:03"), "malformed fingerprint"},
      {"no colons", replaceAll(minimalOffer, "00:01:02:03", "00:01-02:03"), "malformed fingerprint"},
      {"no setup", replaceAll(minimalOffer, "a=setup:actpass\r\n", ""), "missing setup role"},
      {"holdconn", replaceAll(minimalOffer, "a=setup:actpass", "a=setup:holdconn"), "unsupported setup role"},
      {"bad mid", replaceAll(minimalOffer, "a=mid:0", "a=mid:a\"b"), "invalid mid"},
      {"duplicate mid", minimalOffer + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n", "duplicate mid"},
      {"bad sctp-port", replaceAll(minimalOffer, "sctp-port:5000", "sctp-port:70000"), "invalid sctp-port"},
      {"bad max-message-size", minimalOffer + "a=max-message-size:-1\r\n", "invalid max-message-size"},
      {"bad media line", replaceAll(minimalOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"),
       "malformed media line"},
      {"port range", replaceAll(minimalOffer, "m=application 9 ", "m=application 9/2 "), "malformed media line"},
      {"bad candidate", minimalOffer + "a=candidate:1 1 udp 1 192.168.1.20 50000 typ bogus\r\n", "malformed candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseOffer(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Sdp, AcceptsOtherHashesAndPicksSupportedOnes) {
  std::string sha512 = "sha-512 ";
  // Builds 64 colon-separated "AB" bytes, the sha-512 digest length.
  for (int i = 0; i < 64; ++i) sha512 += (i ? ":" : "") + std::string("AB");
  const auto fpLine =
      "a=fingerprint:sha-256 "
      "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n";
  // The sha-1 fingerprint is dropped and the sha-512 one kept. sha-1 alone is refused above, so an
  // unsupported hash is tolerated only beside a supported one.
  auto offer = parseOffer(replaceAll(minimalOffer, fpLine,
                                     "a=fingerprint:SHA-1 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13\r\n"
                                     "a=fingerprint:" + sha512 + "\r\n"));
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  ASSERT_EQ(offer->transport.fingerprints.size(), 1u);
  EXPECT_EQ(offer->transport.fingerprints[0].algorithm, "sha-512");
  EXPECT_EQ(offer->transport.fingerprints[0].digest, std::vector<std::uint8_t>(64, 0xAB));
}

// The application line has port 0 but a=bundle-only, so it is still found as the data line at
// index 1. ICE credentials, role and candidates come from the video line before it.
TEST(Sdp, BundleOnlyApplicationIsNotRejected) {
  // With max-bundle, a browser may put the data channel behind the first
  // m-line with port 0 and a=bundle-only; the transport is the first m-line's.
  const std::string text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE v d\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n"
      "a=setup:actpass\r\na=mid:v\r\na=rtpmap:96 h264/90000\r\n"
      "a=candidate:1 1 udp 2113937151 10.0.0.5 50000 typ host\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=bundle-only\r\na=mid:d\r\n";
  auto offer = parseOffer(text);
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(offer->dataMedia, 1u);
  EXPECT_EQ(offer->transport.iceUfrag, "abcd");
  EXPECT_EQ(offer->transport.setup, Setup::actpass);
  ASSERT_EQ(offer->transport.candidates.size(), 1u);
  // The rtpmap name here is lower-case "h264".
  EXPECT_TRUE(hasH264Offer(*offer));  // codec names compare without case

  auto answer = parseAnswer(writeAnswer(*offer, ourTransport()));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // Without a video argument, the video line is rejected. The data line gets our candidate's port
  // 50123, and the bundle holds only its mid "d".
  EXPECT_TRUE(answer->media[0].rejected());
  EXPECT_EQ(answer->media[1].port, 50123);
  EXPECT_EQ(answer->bundle, std::vector<std::string>{"d"});
}

// Constrained baseline in packetization mode 1 where offered; the feedback
// we act on and the transport-wide sequence number, as each browser numbers them.
TEST(Sdp, AnswerSendsH264OnTheOfferedVideoLine) {
  // For each browser: which m-line is video, the H.264 payload type chosen, and the extmap id of
  // the transport-wide sequence number.
  const struct {
    const char* file;
    std::size_t video;
    int payloadType;
    int transportWideCc;
  } cases[] = {
      {"chromium.sdp", 0, 106, 4},
      {"firefox.sdp", 0, 126, 7},
      {"safari.sdp", 1, 98, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto offer = parseOffer(readOffer(c.file));
    ASSERT_TRUE(offer.has_value());
    auto v = chooseVideo(*offer);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->media, c.video);
    EXPECT_EQ(v->payloadType, c.payloadType);
    EXPECT_EQ(v->transportWideCc, c.transportWideCc);
    // This list and order do not follow the offer. Chromium offers goog-remb, transport-cc, ccm
    // fir, nack and nack pli; goog-remb is dropped and the rest reordered.
    EXPECT_EQ(v->feedback, (std::vector<std::string>{"nack", "nack pli", "ccm fir", "transport-cc"}));
    // These fields are left for the caller to fill before writing the answer.
    v->ssrc = 3405691582u;
    v->cname = "quillmar";
    v->streamId = "quillmar";
    v->trackId = "screen";
    v->fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a";

    // Passing v is what makes the answer accept the video line instead of rejecting it.
    const auto text = writeAnswer(*offer, ourTransport(), v);
    auto answer = parseAnswer(text);
    ASSERT_TRUE(answer.has_value()) << answer.error().text() << "\n" << text;
    const auto& m = answer->media[c.video];
    EXPECT_FALSE(m.rejected());
    EXPECT_EQ(m.mid, offer->media[c.video].mid);
    EXPECT_EQ(m.direction, Direction::sendonly);
    EXPECT_TRUE(m.rtcpMux);
    ASSERT_EQ(m.codecs.size(), 1u);
    EXPECT_EQ(m.codecs[0].payloadType, c.payloadType);
    EXPECT_EQ(m.codecs[0].name, "H264");
    EXPECT_EQ(m.codecs[0].fmtp, v->fmtp);
    EXPECT_EQ(m.codecs[0].feedback, v->feedback);
    ASSERT_EQ(m.extmaps.size(), 1u);
    EXPECT_EQ(m.extmaps[0].id, c.transportWideCc);
    EXPECT_EQ(m.ssrcs, std::vector<std::uint32_t>{3405691582u});
    // msid joins streamId and trackId with a space.
    EXPECT_EQ(m.msid, "quillmar screen");
    // One transport for both: the same credentials and candidates, both mids bundled.
    EXPECT_EQ(m.iceUfrag, "QmHost01");
    EXPECT_EQ(m.candidates, ourTransport().candidates);
    EXPECT_EQ(answer->bundle.size(), 2u);
    EXPECT_FALSE(answer->dataChannelMedia().rejected());
  }
}

TEST(Sdp, VideoLinesWeCannotSendOn) {
  // Appends a video m-line with mid v after minimalOffer's application line, followed by the given
  // attributes.
  const auto video = [](std::string mline, std::string attrs) {
    return minimalOffer + mline + "\r\na=mid:v\r\n" + attrs;
  };
  const struct {
    const char* name;
    std::string text;
    std::optional<int> payloadType;
  } cases[] = {
      {"packetization mode 0 only",
       video("m=video 9 UDP/TLS/RTP/SAVPF 104",
             "a=recvonly\r\na=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=42e01f\r\n"),
       std::nullopt},
      {"no fmtp means mode 0",
       video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=recvonly\r\na=rtpmap:102 H264/90000\r\n"), std::nullopt},
      {"the browser only sends", video("m=video 9 UDP/TLS/RTP/SAVPF 102",
                                       "a=sendonly\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"),
       std::nullopt},
      {"high profile when it is all there is",
       video("m=video 9 UDP/TLS/RTP/SAVPF 96",
             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=640c1f\r\n"),
       96},
      {"baseline before main",
       video("m=video 9 UDP/TLS/RTP/SAVPF 97 98",
             "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\r\n"
             "a=rtpmap:98 H264/90000\r\na=fmtp:98 PACKETIZATION-MODE=1;profile-level-id=42001f\r\n"),
       98},
      {"main with the constrained-baseline bit counts as constrained baseline",
       video("m=video 9 UDP/TLS/RTP/SAVPF 97 98",
             "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42001f\r\n"
             "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=4d801f\r\n"),
       98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parseOffer(c.text);
    ASSERT_TRUE(offer.has_value()) << offer.error().text();
    auto v = chooseVideo(*offer);
    ASSERT_EQ(v.has_value(), c.payloadType.has_value());
    if (v) {
      EXPECT_EQ(v->payloadType, *c.payloadType);
      // These lines offer no rtcp-fb or extmap, so the chosen feedback is empty and
      // transportWideCc is 0.
      EXPECT_TRUE(v->feedback.empty());
      EXPECT_EQ(v->transportWideCc, 0);
    }
  }
}

// Looser than chooseVideo: packetization mode 0 still counts. A video m-line with a non-zero port,
// a recvonly or default sendrecv direction, and a listed payload whose rtpmap says H264 (any case)
// at 90000 Hz is needed. Inactive, unlisted payloads, other clock rates, audio lines and H265 give
// false.
TEST(Sdp, H264OfferRule) {
  const auto video = [](std::string mline, std::string attrs) {
    return minimalOffer + mline + "\r\na=mid:v\r\n" + attrs;
  };
  const struct {
    const char* name;
    std::string text;
    bool h264;
  } cases[] = {
      {"data only", minimalOffer, false},
      {"recvonly h264", video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=recvonly\r\na=rtpmap:102 H264/90000\r\n"), true},
      {"sendrecv by default", video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000\r\n"), true},
      {"lower-case name", video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 h264/90000\r\n"), true},
      {"packetization-mode 0 still H.264",
       video("m=video 9 UDP/TLS/RTP/SAVPF 104",
             "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=42001f\r\n"),
       true},
      {"inactive", video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=inactive\r\na=rtpmap:102 H264/90000\r\n"), false},
      {"rejected", video("m=video 0 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000\r\n"), false},
      {"vp8 only", video("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000\r\n"), false},
      {"rtpmap for an unlisted payload",
       video("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"), false},
      {"wrong clock rate", video("m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/48000\r\n"), false},
      {"audio m-line", minimalOffer + "m=audio 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:a\r\na=rtpmap:102 H264/90000\r\n",
       false},
      {"h265 is not h264", video("m=video 9 UDP/TLS/RTP/SAVPF 100", "a=rtpmap:100 H265/90000\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parseOffer(c.text);
    ASSERT_TRUE(offer.has_value()) << offer.error().text();
    EXPECT_EQ(hasH264Offer(*offer), c.h264);
  }
}

TEST(Sdp, SessionLevelDirectionIsTheDefault) {
  // a=inactive sits before the first m-line, so it is session-level. The appended video line has
  // no direction of its own and so takes inactive.
  auto offer = parseOffer(replaceAll(minimalOffer, "a=group:BUNDLE 0\r\n", "a=group:BUNDLE 0\r\na=inactive\r\n") +
                          "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:v\r\na=rtpmap:102 H264/90000\r\n");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->media[1].direction, Direction::inactive);
  EXPECT_FALSE(hasH264Offer(*offer));
}

TEST(Sdp, Bounds) {
  std::string manyLines = minimalOffer;
  // Each input goes one past a limit: minimalOffer already has lines, one candidate and one
  // m-line. The candidates use distinct foundations and ports so none merge as duplicates, and the
  // extra m-lines have port 0.
  for (std::size_t i = 0; i < maxLines; ++i) manyLines += "a=x\r\n";
  std::string longLine = minimalOffer + "a=x:" + std::string(maxLineBytes, 'y') + "\r\n";
  std::string manyCandidates = minimalOffer;
  for (std::size_t i = 0; i < maxCandidatesPerMedia; ++i)
    manyCandidates += "a=candidate:" + std::to_string(i + 2) + " 1 udp 1 10.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
  std::string manyMedia = minimalOffer;
  for (std::size_t i = 0; i < maxMedia; ++i) manyMedia += "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"lines", manyLines, "too many sdp lines"},
      {"line length", longLine, "sdp line too long"},
      {"candidates", manyCandidates, "too many candidates"},
      {"m-lines", manyMedia, "too many m-lines"},
      {"total size", std::string(maxSdpBytes + 1, 'a'), "sdp too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseOffer(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Accepted: an optional "a=" prefix, "UDP" in upper case, extensions such as "generation 0", mDNS
// names and IPv6. Refused: an unknown type, a missing "typ" keyword, port 70000, component 0,
// priority 2^32, a name with '_' or '!', an extension without its value, a non-numeric rport, and
// too few fields.
TEST(Sdp, Candidates) {
  const struct {
    const char* text;
    bool ok;
    const char* address;
    CandidateType type;
  } cases[] = {
      {"candidate:1 1 udp 2113937151 192.168.1.20 50000 typ host", true, "192.168.1.20", CandidateType::host},
      {"a=candidate:1 1 UDP 2113937151 10.0.0.1 50000 typ host generation 0", true, "10.0.0.1", CandidateType::host},
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 54012 typ srflx raddr 10.0.0.1 rport 5000", true,
       "203.0.113.7", CandidateType::srflx},
      {"candidate:9 1 udp 1 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 54012", true, "198.51.100.1",
       CandidateType::relay},
      {"candidate:9 1 udp 1 10.0.0.9 3478 typ prflx", true, "10.0.0.9", CandidateType::prflx},
      {"candidate:1 1 udp 1 abc-def.local 50000 typ host", true, "abc-def.local", CandidateType::host},
      {"candidate:1 1 udp 1 fe80::1 50000 typ host", true, "fe80::1", CandidateType::host},
      {"candidate:1 1 udp 1 10.0.0.1 50000 typ bogus", false, "", CandidateType::host},
      {"candidate:1 1 udp 1 10.0.0.1 50000 host", false, "", CandidateType::host},
      {"candidate:1 1 udp 1 10.0.0.1 70000 typ host", false, "", CandidateType::host},
      {"candidate:1 0 udp 1 10.0.0.1 5000 typ host", false, "", CandidateType::host},
      {"candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host", false, "", CandidateType::host},
      {"candidate:1 1 udp 1 bad_name!.local 5000 typ host", false, "", CandidateType::host},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host generation", false, "", CandidateType::host},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr 10.0.0.2 rport x", false, "", CandidateType::host},
      {"candidate:1 1 udp", false, "", CandidateType::host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseCandidate(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->type, c.type);
    // What we write reads back the same.
    auto again = parseCandidate(formatCandidate(*r));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  }
}

}  // namespace
}  // namespace quillmar::rtc::sdp
