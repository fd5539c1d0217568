#pragma once
// One data channel of a peer connection, as the host sees it.
//
// Threading: every method may be called from any thread, including from inside
// this channel's own callbacks. Callbacks run on the transport's thread and
// must never block: they may only trySend into bounded queues, cancel contexts
// or take short locks. Events that happen before a callback is set are not
// replayed; a channel the remote side opened is handed over by the peer
// connection's data-channel callback before its open event, so callbacks set
// there see every event.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::rtc {

enum class ReadyState { connecting, open, closing, closed };

// The longest message a channel of ours takes in: announced in our session
// descriptions and enforced by SCTP, so the two always agree.
inline constexpr std::uint64_t localMaxMessageBytes = 262144;

const char* toString(ReadyState s);

// How a channel is created; also what the remote side asked for.
struct DataChannelInit {
  bool ordered = true;
  // At most one of the two limits is set; neither means fully reliable.
  std::optional<std::uint32_t> maxRetransmits;
  std::optional<std::chrono::milliseconds> maxPacketLifeTime;
  std::string protocol;

  bool reliable() const { return !maxRetransmits && !maxPacketLifeTime; }
  bool operator==(const DataChannelInit&) const = default;
};

// A received message. Binary data travels in a std::string as raw bytes.
struct Message {
  bool binary = false;
  std::string data;

  bool operator==(const Message&) const = default;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual DataChannelInit init() const = 0;  // ordered, limits, protocol
  bool ordered() const { return init().ordered; }
  std::optional<std::uint32_t> maxRetransmits() const { return init().maxRetransmits; }
  std::optional<std::chrono::milliseconds> maxPacketLifeTime() const { return init().maxPacketLifeTime; }
  std::string protocol() const { return init().protocol; }
  // The SCTP stream id; none until the transport has assigned one.
  virtual std::optional<std::uint16_t> id() const = 0;
  virtual ReadyState readyState() const = 0;

  // Once, when the channel opens. Set on a channel that is already open (one
  // we created can open before its creator gets here), it is still called.
  virtual void onOpen(std::function<void()> f) = 0;
  // Once, when the channel reaches closed (from either side or with its peer
  // connection); likewise called when set on a closed channel.
  virtual void onClose(std::function<void()> f) = 0;
  virtual void onMessage(std::function<void(Message)> f) = 0;

  // Queue one message; fails unless the channel is open, or when the message
  // is larger than the remote side accepts. Safe from any thread.
  virtual base::Result<void> sendText(std::string_view text) = 0;
  virtual base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) = 0;

  // Bytes queued by send* that the transport has not handed to the network.
  virtual std::size_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(std::size_t bytes) = 0;
  // Runs each time bufferedAmount falls from above the threshold to at or
  // below it.
  virtual void onBufferedAmountLow(std::function<void()> f) = 0;

  // Starts the closing handshake; queued messages are still delivered first.
  virtual void close() = 0;
};

}  // namespace quillmar::rtc
