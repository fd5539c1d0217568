#pragma once
// The small part of SDP a data-channel peer needs: read a browser's offer (or
// an answer to our own offer), write our answer and offer.
//
// Parsing is bounded and strict where a mistake would reach the wire (ICE
// credentials, fingerprints, roles, candidates) and lenient about attributes
// we do not use. Errors are short lower-case phrases.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "rtc/data_channel.h"

namespace quillmar::rtc::sdp {

inline constexpr std::size_t maxSdpBytes = 256 * 1024;
inline constexpr std::size_t maxLines = 4000;
inline constexpr std::size_t maxLineBytes = 4096;
inline constexpr std::size_t maxMedia = 32;
inline constexpr std::size_t maxCandidatesPerMedia = 64;
inline constexpr std::size_t maxCodecsPerMedia = 128;

// RFC 8841: a missing a=max-message-size means 64 KiB; 0 means no limit.
inline constexpr std::uint64_t defaultMaxMessageSize = 65536;
inline constexpr std::uint16_t defaultSctpPort = 5000;

enum class Setup { actpass, active, passive };
enum class Direction { sendrecv, sendonly, recvonly, inactive };
enum class CandidateType { host, srflx, prflx, relay };

const char* toString(Setup s);
const char* toString(Direction d);
const char* toString(CandidateType t);

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256", "sha-384", "sha-512"
  std::vector<std::uint8_t> digest;

  bool operator==(const Fingerprint&) const = default;
};

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport = "udp";  // lower case
  std::uint32_t priority = 0;
  std::string address;               // as written: an IP or an mDNS ".local" name
  std::optional<base::IPAddress> ip;  // none for names
  std::uint16_t port = 0;
  CandidateType type = CandidateType::host;
  std::string relatedAddress;  // raddr, empty when absent
  std::optional<std::uint16_t> relatedPort;

  bool operator==(const Candidate&) const = default;
};

// The value after "candidate:" (with or without the "a=" prefix).
base::Result<Candidate> parseCandidate(std::string_view text);
// "candidate:..." without the "a=" prefix.
std::string formatCandidate(const Candidate& c);

struct Codec {
  std::uint8_t payloadType = 0;
  std::string name;  // as written, e.g. "H264"
  std::uint32_t clockRate = 0;
  std::uint32_t channels = 0;
  std::string fmtp;
  std::vector<std::string> feedback;  // rtcp-fb values, e.g. "nack pli"
};

struct Extmap {
  std::uint16_t id = 0;
  std::string direction;  // empty when not given
  std::string uri;
};

struct Media {
  std::string kind;  // "application", "video", "audio", ...
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  bool bundleOnly = false;
  Direction direction = Direction::sendrecv;
  bool rtcpMux = false;

  // Transport attributes as written on this m-line (session-level values are
  // resolved into SessionDescription::transport).
  std::string iceUfrag, icePwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<Candidate> candidates;
  bool endOfCandidates = false;

  // application
  std::optional<std::uint16_t> sctpPort;
  std::optional<std::uint64_t> maxMessageSize;
  // video and audio
  std::vector<Codec> codecs;
  std::vector<Extmap> extmaps;
  std::vector<std::uint32_t> ssrcs;
  std::string msid;

  // A port of 0 rejects the m-line unless it is bundle-only.
  bool rejected() const { return port == 0 && !bundleOnly; }
  bool isDataChannel() const;
};

// What the data channel's transport uses, resolved from the application
// m-line, then the BUNDLE group's first m-line, then the session level.
struct Transport {
  std::string iceUfrag, icePwd;
  std::vector<std::string> iceOptions;
  std::vector<Fingerprint> fingerprints;  // only the hashes we support
  Setup setup = Setup::actpass;
  // From every m-line bundled with the application one, duplicates removed.
  std::vector<Candidate> candidates;
  bool endOfCandidates = false;
  std::uint16_t sctpPort = defaultSctpPort;
  std::uint64_t maxMessageSize = defaultMaxMessageSize;
};

struct SessionDescription {
  std::string originUsername;
  std::string sessionId;
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  std::vector<Media> media;
  std::size_t dataMedia = 0;  // index of the application m-line in media
  Transport transport;

  const Media& dataChannelMedia() const { return media[dataMedia]; }
};

// A remote offer: setup must be actpass, active or passive.
base::Result<SessionDescription> parseOffer(std::string_view text);
// A remote answer to our offer: setup must be active or passive.
base::Result<SessionDescription> parseAnswer(std::string_view text);

// A video m-line that is neither rejected nor inactive offers H.264.
bool hasH264Offer(const SessionDescription& offer);

// What we put into our descriptions.
struct LocalTransport {
  std::string iceUfrag, icePwd;
  Fingerprint fingerprint;  // we produce sha-256
  std::vector<Candidate> candidates;
  bool endOfCandidates = true;
  std::uint16_t sctpPort = defaultSctpPort;
  std::uint64_t maxMessageSize = localMaxMessageBytes;
  std::uint64_t sessionId = 1;
};

inline constexpr std::string_view transportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The video m-line we send H.264 on, and how.
struct VideoAnswer {
  std::size_t media = 0;  // index into the offer's media
  std::uint8_t payloadType = 0;
  std::vector<std::string> feedback;  // of nack, nack pli, ccm fir, transport-cc: those offered
  std::uint8_t transportWideCc = 0;   // extension id; 0 when not offered
  std::uint32_t ssrc = 0;
  std::string cname, streamId, trackId, fmtp;
};

// The first video m-line of the offer that is neither rejected nor inactive
// and may receive, with an H.264 format in packetization mode 1; constrained
// baseline is preferred, then baseline, then any other profile. Only the
// identity fields (ssrc, cname, stream, track, fmtp) are left to the caller.
std::optional<VideoAnswer> chooseVideo(const SessionDescription& offer);

// The answer to an offer from parseOffer: the application m-line accepted,
// and the video m-line of `video` as send-only; all others rejected with
// their mids kept in order, BUNDLE listing the accepted mids, and the DTLS
// role opposite to the offer's (active for actpass).
std::string writeAnswer(const SessionDescription& offer, const LocalTransport& local,
                        const std::optional<VideoAnswer>& video = std::nullopt);
// An offer with one application m-line, mid "0", setup actpass.
std::string writeOffer(const LocalTransport& local);

// "AB:CD:..." upper-case hex.
std::string formatFingerprint(const Fingerprint& f);

}  // namespace quillmar::rtc::sdp
