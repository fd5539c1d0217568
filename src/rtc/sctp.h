#pragma once
// SCTP over DTLS (RFC 8261) on usrsctp, with the data channels of RFC 8831
// and their establishment protocol (RFC 8832).
//
// Threading: usrsctp is only ever called on the connection's task thread, so
// its receive path, our send pump and every channel callback run there, in
// order. Public methods may be called from any thread; they post to the task
// thread. After close() returns, no callback starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "rtc/data_channel.h"
#include "rtc/task_thread.h"

namespace quillmar::rtc {

enum class SctpState { new_, connecting, connected, closed };
const char* toString(SctpState s);

struct SctpOptions {
  std::uint16_t localPort = 5000;
  // What we announce; longer incoming messages are dropped.
  std::uint64_t localMaxMessageSize = localMaxMessageBytes;
  // Heartbeats keep packets coming on an idle connection, which is how the
  // ICE layer tells a live peer from a silent one.
  std::chrono::milliseconds heartbeatInterval{2000};
  // usrsctp's send buffer. Messages wait in the channels (counted by their
  // buffered amount) while it is full.
  std::size_t sendBufferBytes = 1 << 20;
  std::size_t receiveBufferBytes = 1 << 20;

  // One SCTP packet out (to DTLS); must not block.
  std::function<void(std::span<const std::uint8_t>)> sendPacket;
  std::function<void(SctpState)> onState;
  // A channel the peer opened, before its open event.
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
};

// What negotiation tells us about the peer.
struct SctpPeer {
  // The DTLS client opens channels on even stream ids, the server on odd.
  bool dtlsClient = true;
  std::uint16_t remotePort = 5000;
  // From the peer's a=max-message-size; 0 means no limit.
  std::uint64_t remoteMaxMessageSize = 65536;
};

// The SCTP stack's counters since the process started, summed over every
// association in it: what the benchmarks read to tell a slow peer from a
// lossy path.
struct SctpCounters {
  std::uint64_t dataChunks = 0;       // sent for the first time
  std::uint64_t retransmitted = 0;    // sent again, for any reason
  std::uint64_t timeouts = 0;         // retransmission timers that ran out
};
SctpCounters sctpCounters();

class SctpTransport {
 public:
  static base::Result<std::unique_ptr<SctpTransport>> create(SctpOptions options, std::shared_ptr<TaskThread> thread);
  ~SctpTransport();  // close()
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Starts the association once DTLS is up (both sides start; SCTP resolves
  // the collision). Channels created earlier get their stream ids now.
  void start(const SctpPeer& peer);
  // One SCTP packet from the peer (a decrypted DTLS record).
  void receive(std::span<const std::uint8_t> packet);

  // Opens a channel; it opens once the association is up and the peer has
  // acknowledged it. Until start() it has no stream id.
  base::Result<std::shared_ptr<DataChannel>> createChannel(std::string label, DataChannelInit init);

  SctpState state() const;

  // Aborts the association; every channel that is not closed yet reaches
  // closed and gets its close callback before this returns. Does not call
  // onState. Idempotent.
  void close();

  struct Impl;

 private:
  explicit SctpTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::rtc
