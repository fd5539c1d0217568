#pragma once
// ICE for one bundled transport: one libnice agent with one stream and one
// component, running on its own GLib main-loop thread. Full ICE, no trickle:
// our candidates are known once gathering completes.
//
// Threading: every method may be called from any thread. Callbacks run on the
// agent's loop thread, in order, and must not block. After close() returns no
// callback starts or is still running (except the one close() was called from).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"

namespace quillmar::rtc {

// The offerer controls ICE; the answerer is controlled.
enum class IceRole { controlling, controlled };

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct IceOptions {
  IceRole role = IceRole::controlled;
  // Report disconnected, then failed, after the settings' timeouts pass
  // without an incoming packet. libnice consumes STUN itself, so only the
  // layers above can keep packets coming: SCTP heartbeats at the keep-alive
  // interval, which the peer answers.
  bool silenceTimeouts = true;
  std::function<void(ConnectionState)> onState;
  // One datagram that is not STUN, as received on the selected pair.
  std::function<void(std::span<const std::uint8_t>)> onPacket;
};

class IceAgent {
 public:
  // Candidates are gathered only on settings.localAddress (IPv4, UDP); a
  // loopback address only with settings.loopbackCandidates.
  static base::Result<std::unique_ptr<IceAgent>> create(const Settings& settings, IceOptions options);
  ~IceAgent();  // close()
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  IceCredentials localCredentials() const;

  // Starts gathering; idempotent.
  base::Result<void> gather();
  // Returns once gathering is complete, or ctx's error.
  base::Result<void> waitGatheringComplete(const base::ContextPtr& ctx);
  // Empty until gathering is complete.
  std::vector<sdp::Candidate> localCandidates() const;

  // The peer's credentials and candidates; candidates the settings' filter
  // refuses never reach libnice. Once only.
  base::Result<void> setRemote(const IceCredentials& credentials, const std::vector<sdp::Candidate>& candidates);

  // One datagram on the selected pair; fails unless connected or disconnected.
  base::Result<void> send(std::span<const std::uint8_t> datagram);

  ConnectionState state() const;

  // Stops the loop thread and frees the agent; idempotent. Does not call
  // onState.
  void close();

  struct Impl;

 private:
  explicit IceAgent(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::rtc
