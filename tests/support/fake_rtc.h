#pragma once
// Two WebRTC peers joined in memory, for tests of code that uses
// rtc::PeerConnection. Deterministic: every callback runs on the thread whose
// call caused it, in the order the events happened, after that call has let
// go of the fake's lock (callbacks may call back into the fake). When another
// thread is already delivering events, the new ones join its queue.
//
// Connecting: the offerer's setRemoteDescription(answer) (or connect())
// connects both sides: states go checking → connected, every channel created
// so far is announced to the other side (its data-channel callback, then open
// on both sides). Channels created later open the same way at once. The
// offerer's channels get odd ids, the answerer's even ones, as with a browser
// offerer and a DTLS-client answerer.
//
// Messages are delivered as soon as they are sent, unless a side is switched
// to manual delivery; then they wait (counted in bufferedAmount) until the
// test calls deliver(), which is how a test plays a slow browser.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"

namespace quillmar::testing {

struct FakeLink;

class FakeDataChannel final : public rtc::DataChannel {
 public:
  // Made by FakePeer.
  FakeDataChannel(std::weak_ptr<FakeLink> link, int side, std::string label, rtc::DataChannelInit init);

  std::string label() const override { return label_; }
  rtc::DataChannelInit init() const override { return init_; }
  std::optional<std::uint16_t> id() const override;
  rtc::ReadyState readyState() const override;
  void onOpen(std::function<void()> f) override;
  void onClose(std::function<void()> f) override;
  void onMessage(std::function<void(rtc::Message)> f) override;
  base::Result<void> sendText(std::string_view text) override;
  base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) override;
  std::size_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(std::size_t bytes) override;
  void onBufferedAmountLow(std::function<void()> f) override;
  void close() override;

 private:
  friend struct FakeLink;
  friend class FakePeer;
  base::Result<void> send(rtc::Message m);

  const std::weak_ptr<FakeLink> link_;
  const int side_;
  const std::string label_;
  const rtc::DataChannelInit init_;
  // Guarded by the link's mutex.
  std::optional<std::uint16_t> id_;
  rtc::ReadyState state_ = rtc::ReadyState::connecting;
  std::weak_ptr<FakeDataChannel> remote_;
  std::size_t buffered_ = 0;
  std::size_t threshold_ = 0;
  std::function<void()> onOpen_, onClose_, onLow_;
  std::function<void(rtc::Message)> onMessage_;
};

class FakeVideoSender final : public rtc::VideoSender {
 public:
  base::Result<void> writeRTP(std::span<const std::uint8_t> packet) override;
  base::Result<std::vector<std::uint8_t>> readRTCP(const base::ContextPtr& ctx) override;
  bool bound() const override;
  std::uint32_t ssrc() const override { return fakeSsrc; }
  static constexpr std::uint32_t fakeSsrc = 0x5151abcd;

  std::vector<std::vector<std::uint8_t>> written() const;
  // What readRTCP hands out next; false when the queue (64) is full.
  bool pushRTCP(std::vector<std::uint8_t> packet) { return rtcp_.trySend(std::move(packet)); }
  void setBound(bool b);

 private:
  mutable std::mutex mu_;
  bool bound_ = false;
  std::vector<std::vector<std::uint8_t>> written_;
  base::Chan<std::vector<std::uint8_t>> rtcp_{64};
};

class FakePeer final : public rtc::PeerConnection, public std::enable_shared_from_this<FakePeer> {
 public:
  FakePeer(std::shared_ptr<FakeLink> link, int side);
  ~FakePeer() override;

  base::Result<void> setRemoteDescription(rtc::SdpType type, std::string_view sdp) override;
  base::Result<void> createAnswer() override;
  base::Result<void> createOffer() override;
  base::Result<void> waitGatheringComplete(const base::ContextPtr& ctx) override;
  std::optional<std::string> localDescription() const override;
  bool hasH264Offer() const override;
  base::Result<std::shared_ptr<rtc::VideoSender>> addH264Track(const rtc::VideoTrackInit& init) override;
  rtc::ConnectionState connectionState() const override;
  void onConnectionStateChange(std::function<void(rtc::ConnectionState)> f) override;
  void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> f) override;
  base::Result<std::shared_ptr<rtc::DataChannel>> createDataChannel(std::string label,
                                                                    rtc::DataChannelInit init = {}) override;
  std::int64_t bandwidthEstimate() const override;
  void close() override;

  // Test controls.
  void setState(rtc::ConnectionState s);  // calls the state callback when it changes
  void connect();                         // as if offer and answer had been exchanged
  void setManualDelivery(bool manual);    // switching it off delivers what waits
  // Delivers up to maxMessages of this side's sent messages; returns how many.
  std::size_t deliver(std::size_t maxMessages = std::numeric_limits<std::size_t>::max());
  std::size_t pendingMessages() const;
  // While held, waitGatheringComplete waits (for release or its context).
  void holdGathering(bool hold);
  void setBandwidthEstimate(std::int64_t bitsPerSecond);
  // Use this text as our offer instead of a generated one (e.g. a browser's).
  void setLocalOffer(std::string sdp);
  // Messages larger than this are refused by the sending side (both ways).
  void setMaxMessageSize(std::size_t bytes);

  // Hands out this peer once, recording the settings it was made with.
  rtc::PeerConnectionFactory factory();
  std::optional<rtc::Settings> settings() const;
  bool closed() const;
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const;
  // The newest channel on this side with that label.
  std::shared_ptr<FakeDataChannel> channel(std::string_view label) const;
  std::optional<rtc::sdp::SessionDescription> remoteOffer() const;
  std::shared_ptr<FakeVideoSender> videoSender() const;

 private:
  const std::shared_ptr<FakeLink> link_;
  const int side_;
};

// {first, second}; neither is offerer until one creates an offer.
std::pair<std::shared_ptr<FakePeer>, std::shared_ptr<FakePeer>> makeFakePeers();

}  // namespace quillmar::testing
