#pragma once
// The WebRTC transport as the host library sees it: one peer connection per
// session, carrying data channels and, later, one H.264 send track.
//
// Threading: every method may be called from any thread. Callbacks run on the
// transport's thread and must never block (see data_channel.h). After close()
// returns, no new callback starts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "rtc/data_channel.h"

namespace quillmar::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
  std::string username;
  std::string credential;
};

// Decides whether a remote candidate's address may be used; asked for the
// candidates in the remote description and for peer-reflexive ones alike.
using CandidateFilter = std::function<bool(const base::IPAddress&)>;

// Candidates are UDP over IPv4 only; there is no setting for other kinds.
struct Settings {
  base::IPAddress localAddress;    // the only address we gather candidates on
  bool loopbackCandidates = false;  // allow gathering on a loopback localAddress
  CandidateFilter acceptRemote;    // empty refuses every remote candidate
  std::vector<IceServer> iceServers;
  bool relayOnly = false;  // pair only through our TURN relays (tests of the relay path)
  // Trusted for "turns:" servers on top of the platform's authorities.
  std::filesystem::path extraCAFile;
  std::chrono::milliseconds disconnectedTimeout{5000};
  std::chrono::milliseconds failedTimeout{10000};
  std::chrono::milliseconds keepAliveInterval{2000};
};

enum class ConnectionState { new_, checking, connected, disconnected, failed, closed };

const char* toString(ConnectionState s);  // "new", "checking", ...

enum class SdpType { offer, answer };

// The H.264 track's fixed description.
struct VideoTrackInit {
  std::string trackId = "screen";
  std::string streamId = "quillmar";
  std::string fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a";
};

// The send side of the H.264 track.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  // One ready-made RTP packet; the transport sets payload type, SSRC and the
  // header extensions it negotiated.
  virtual base::Result<void> writeRTP(std::span<const std::uint8_t> packet) = 0;
  // The next RTCP compound packet from the receiver (PLI, FIR, receiver
  // reports), or ctx's error.
  virtual base::Result<std::vector<std::uint8_t>> readRTCP(const base::ContextPtr& ctx) = 0;
  // Whether negotiation gave the track an accepted m-line to send on.
  virtual bool bound() const = 0;
  // The SSRC the track sends with, which the receiver's feedback names.
  virtual std::uint32_t ssrc() const = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<void> setRemoteDescription(SdpType type, std::string_view sdp) = 0;
  // Both create the description and set it as the local one; its text (with
  // candidates) is final once gathering is complete.
  virtual base::Result<void> createAnswer() = 0;
  virtual base::Result<void> createOffer() = 0;
  // Returns once candidate gathering is complete, or ctx's error.
  virtual base::Result<void> waitGatheringComplete(const base::ContextPtr& ctx) = 0;
  virtual std::optional<std::string> localDescription() const = 0;

  // After a remote offer is set: some video m-line that is not inactive
  // offers H.264.
  virtual bool hasH264Offer() const = 0;
  // Before createAnswer.
  virtual base::Result<std::shared_ptr<VideoSender>> addH264Track(const VideoTrackInit& init) = 0;

  virtual ConnectionState connectionState() const = 0;
  virtual void onConnectionStateChange(std::function<void(ConnectionState)> f) = 0;
  // A channel the remote side opened.
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) = 0;
  virtual base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label,
                                                                       DataChannelInit init = {}) = 0;

  // The congestion controller's current target, bit/s; 0 while unknown.
  virtual std::int64_t bandwidthEstimate() const = 0;

  // Closes every channel and the connection; idempotent. Does not call the
  // connection-state callback.
  virtual void close() = 0;
};

// How the host makes peer connections; tests hand in a fake.
using PeerConnectionFactory = std::function<base::Result<std::shared_ptr<PeerConnection>>(const Settings&)>;

}  // namespace quillmar::rtc
