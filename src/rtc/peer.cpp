/*
 * Implements PeerConnection by stacking one ICE agent, one DTLS transport, one SCTP transport and
 * an optional H.264 track on a per-connection TaskThread. Offer or answer calls create the ICE
 * agent, and the remote description then fixes the DTLS role. ICE datagrams are classified: DTLS
 * records go to DTLS, which feeds SCTP, and RTCP goes to the video track. Each layer's state
 * callback runs on the task thread, where recompute() folds the ICE, DTLS and SCTP states into the
 * one state the host sees. mu_ guards the negotiation fields and is released before any call into
 * a layer.
 */
#include "rtc/peer.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/random.h"
#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/sctp.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "rtc/task_thread.h"
#include "rtc/video_track.h"

namespace quillmar::rtc {

namespace {

class Peer final : public PeerConnection, public std::enable_shared_from_this<Peer> {
 public:
  // The thread exists from construction, so every callback built in init(), makeIce() and
  // startDtls() can post to it.
  explicit Peer(const Settings& s) : settings_(s), thread_(std::make_shared<TaskThread>()) {}
  ~Peer() override { close(); }

  // Must run after the Peer is owned by a shared_ptr, because the callbacks capture
  // weak_from_this(); newPeerConnection keeps that order.
  base::Result<void> init() {
    SctpOptions o;
    o.heartbeatInterval = settings_.keepAliveInterval;
    std::weak_ptr<Peer> w = weak_from_this();
    // Until startDtls publishes dtlsRaw_, SCTP output finds a null pointer and is dropped.
    o.sendPacket = [this](std::span<const std::uint8_t> p) {
      if (auto* d = dtlsRaw_.load()) (void)d->send(p);
    };
    // Only the closed state matters here: it sets sctpClosed_, which recompute turns into the
    // closed connection state.
    o.onState = [w](SctpState s) {
      if (s != SctpState::closed) return;
      if (auto p = w.lock()) {
        p->sctpClosed_ = true;
        p->recompute();
      }
    };
    o.onChannel = [w](std::shared_ptr<DataChannel> ch) {
      if (auto p = w.lock()) {
        // The host callback is copied under mu_ and called outside it, so the callback may call
        // back into the connection. Nothing is delivered once closed_ is set.
        std::function<void(std::shared_ptr<DataChannel>)> f;
        {
          std::lock_guard lock(p->mu_);
          if (p->closed_) return;
          f = p->onChannel_;
        }
        if (f) f(std::move(ch));
      }
    };
    auto s = SctpTransport::create(std::move(o), thread_);
    if (!s) return base::fail(s.error());
    sctp_ = std::move(*s);
    return {};
  }

  base::Result<void> setRemoteDescription(SdpType type, std::string_view text) override {
    if (type == SdpType::offer) {
      auto offer = sdp::parseOffer(text);
      if (!offer) return base::fail(offer.error());
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::fail("connection is closed");
        // A second remote offer, or an offer after our own createOffer, is refused.
        if (remote_ || offering_) return base::fail("description already negotiated");
      }
      // makeIce runs without mu_. The state is checked before it, to fail early, and again after
      // it, in case another call negotiated or closed meanwhile; the extra agent is then dropped.
      auto ice = makeIce(IceRole::controlled);
      if (!ice) return base::fail(ice.error());
      std::lock_guard lock(mu_);
      if (closed_ || remote_) return base::fail("description already negotiated");
      ice_ = std::move(*ice);
      remote_ = std::move(*offer);
      return {};
    }
    auto answer = sdp::parseAnswer(text);
    if (!answer) return base::fail(answer.error());
    std::shared_ptr<IceAgent> ice;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("connection is closed");
      // An answer is only accepted after createOffer and only once, because remote_ is set under
      // the same lock that checks it.
      if (!offering_ || remote_) return base::fail("no offer of ours to answer");
      ice = ice_;
      remote_ = *answer;
    }
    // Their active makes us the DTLS server.
    const auto role = answer->transport.setup == sdp::Setup::active ? DtlsRole::server : DtlsRole::client;
    // DTLS is made before ICE gets the peer's credentials. That way, when ICE connects, the packet
    // path and startDtlsClient already find dtls_ and dtlsRaw_ set.
    if (auto r = startDtls(role, *answer); !r) return r;
    return ice->setRemote({answer->transport.iceUfrag, answer->transport.icePwd}, answer->transport.candidates);
  }

  base::Result<void> createAnswer() override {
    std::shared_ptr<IceAgent> ice;
    sdp::SessionDescription offer;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("connection is closed");
      if (!remote_ || offering_) return base::fail("no remote offer to answer");
      if (answered_) return base::fail("answer already created");
      // answered_ is set before any work, so a second call fails even if this one fails later.
      answered_ = true;
      ice = ice_;
      offer = *remote_;
    }
    // An offer that insists on being the DTLS client leaves us the server.
    const auto role = offer.transport.setup == sdp::Setup::active ? DtlsRole::server : DtlsRole::client;
    if (auto r = startDtls(role, offer); !r) return r;
    // The peer's credentials go in before our answer leaves, so its first
    // checks find us ready.
    if (auto r = ice->setRemote({offer.transport.iceUfrag, offer.transport.icePwd}, offer.transport.candidates); !r) {
      return r;
    }
    // Gathering starts last, after DTLS exists and the remote credentials are in.
    return ice->gather();
  }

  base::Result<void> createOffer() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("connection is closed");
      if (offering_ || remote_) return base::fail("description already negotiated");
    }
    auto ice = makeIce(IceRole::controlling);
    if (!ice) return base::fail(ice.error());
    {
      std::lock_guard lock(mu_);
      if (closed_ || offering_ || remote_) return base::fail("description already negotiated");
      offering_ = true;
      ice_ = *ice;
    }
    return (*ice)->gather();
  }

  base::Result<void> waitGatheringComplete(const base::ContextPtr& ctx) override {
    auto ice = iceRef();
    if (!ice) return base::fail("no description to gather for");
    return ice->waitGatheringComplete(ctx);
  }

  // Builds the SDP text from the current state. It returns nullopt before createOffer or
  // createAnswer, or while no DTLS identity is available. Candidates stay empty until gathering
  // completes.
  std::optional<std::string> localDescription() const override {
    std::shared_ptr<IceAgent> ice;
    std::optional<sdp::SessionDescription> remote;
    bool offering = false, answered = false;
    {
      std::lock_guard lock(mu_);
      ice = ice_;
      remote = remote_;
      offering = offering_;
      answered = answered_;
    }
    if (!ice || !(offering || answered)) return std::nullopt;
    auto identity = localDtlsIdentity();
    if (!identity) return std::nullopt;
    sdp::LocalTransport local;
    const auto creds = ice->localCredentials();
    local.iceUfrag = creds.ufrag;
    local.icePwd = creds.pwd;
    local.fingerprint = identity->fingerprint;
    local.candidates = ice->localCandidates();
    // End-of-candidates is written only once some candidates exist, which in practice means
    // gathering has completed.
    local.endOfCandidates = !local.candidates.empty();
    if (offering) return sdp::writeOffer(local);
    std::optional<sdp::VideoAnswer> video;
    // The answer gets a video section only if a track was added and chooseVideo found an m-line to
    // bind it to.
    if (auto v = videoRef(); v && v->bound()) video = v->answer();
    return sdp::writeAnswer(*remote, local, video);
  }

  bool hasH264Offer() const override {
    std::lock_guard lock(mu_);
    // Always false for our own offer; only a remote offer is examined.
    return remote_ && !offering_ && sdp::hasH264Offer(*remote_);
  }

  base::Result<std::shared_ptr<VideoSender>> addH264Track(const VideoTrackInit& init) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("connection is closed");
    // The track must be added between the remote offer and createAnswer, since the answer's video
    // section is read from it.
    if (!remote_ || offering_ || answered_) return base::fail("a video track needs a remote offer not yet answered");
    if (video_) return base::fail("video track already added");
    auto answer = sdp::chooseVideo(*remote_);
    if (answer) {
      // The SSRC is drawn from secure random bytes and drawn again while it is zero.
      do {
        base::secureRandom(std::span(reinterpret_cast<std::uint8_t*>(&answer->ssrc), sizeof answer->ssrc));
      } while (answer->ssrc == 0);
      answer->cname = init.streamId;
      answer->streamId = init.streamId;
      answer->trackId = init.trackId;
      answer->fmtp = init.fmtp;
    }
    std::weak_ptr<Peer> w = weak_from_this();
    // The send function holds only a weak reference and sends through the ICE agent. It fails once
    // the Peer is gone or no agent exists.
    video_ = std::make_shared<VideoTrack>(std::move(answer), [w](std::span<const std::uint8_t> d) -> base::Result<void> {
      auto p = w.lock();
      auto ice = p ? p->iceRef() : nullptr;
      if (!ice) return base::fail("connection is closed");
      return ice->send(d);
    });
    return std::shared_ptr<VideoSender>(video_);
  }

  ConnectionState connectionState() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

  void onConnectionStateChange(std::function<void(ConnectionState)> f) override {
    std::lock_guard lock(mu_);
    onState_ = std::move(f);
  }

  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) override {
    std::lock_guard lock(mu_);
    onChannel_ = std::move(f);
  }

  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label, DataChannelInit init) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("connection is closed");
    }
    return sctp_->createChannel(std::move(label), std::move(init));
  }

  std::int64_t bandwidthEstimate() const override {
    auto v = videoRef();
    // Zero without a track, or while the track is not bound.
    return v && v->bound() ? v->bandwidthEstimate() : 0;
  }

  void close() override {
    std::shared_ptr<IceAgent> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<VideoTrack> video;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Only the first call gets past here. state_ becomes closed directly, without calling
      // onState_.
      closed_ = true;
      state_ = ConnectionState::closed;
      ice = ice_;
      dtls = dtls_;
      video = video_;
    }
    if (video) video->close();
    // Outermost first, so the abort and the close_notify still reach the peer.
    if (sctp_) sctp_->close();
    if (dtls) dtls->close();
    if (ice) ice->close();
    // The thread stops last, after every layer that posts to it has been closed.
    thread_->stop();
  }

 private:
  std::shared_ptr<IceAgent> iceRef() const {
    std::lock_guard lock(mu_);
    return ice_;
  }
  std::shared_ptr<VideoTrack> videoRef() const {
    std::lock_guard lock(mu_);
    return video_;
  }

  base::Result<std::shared_ptr<IceAgent>> makeIce(IceRole role) {
    IceOptions o;
    o.role = role;
    std::weak_ptr<Peer> w = weak_from_this();
    // ICE state changes are stored and folded on the task thread. The callbacks hold only a weak
    // reference, so they stop acting once the Peer is gone.
    o.onState = [w](ConnectionState s) {
      if (auto p = w.lock()) {
        p->thread_->post(
            [p, s] {
              p->iceState_ = s;
              // ICE connecting is what starts a DTLS client. startDtlsClient does nothing for the
              // server role or if DTLS has already started.
              if (s == ConnectionState::connected) p->startDtlsClient();
              p->recompute();
            },
            true);
      }
    };
    o.onPacket = [w](std::span<const std::uint8_t> packet) {
      const auto kind = classifyPacket(packet);
      if (kind != PacketKind::dtls && kind != PacketKind::rtcp) return;  // we receive no media
      auto p = w.lock();
      if (!p) return;
      // The bytes are copied into a vector so the posted task owns them when it runs later on the
      // task thread.
      p->thread_->post([p, kind, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
        if (kind == PacketKind::rtcp) {
          if (auto v = p->videoRef()) v->receiveRtcp(bytes);
        } else if (auto* d = p->dtlsRaw_.load()) {
          d->receive(bytes);
        }
      });
    };
    auto ice = IceAgent::create(settings_, std::move(o));
    if (!ice) return base::fail(ice.error());
    return std::shared_ptr<IceAgent>(std::move(*ice));
  }

  base::Result<void> startDtls(DtlsRole role, const sdp::SessionDescription& remote) {
    DtlsOptions o;
    o.role = role;
    o.remoteFingerprints = remote.transport.fingerprints;
    std::weak_ptr<Peer> w = weak_from_this();
    o.sendDatagram = [w](std::span<const std::uint8_t> d) {
      if (auto p = w.lock()) {
        if (auto ice = p->iceRef()) (void)ice->send(d);
      }
    };
    // DTLS may report state from inside a call already on the task thread. The task then runs
    // inline instead of being posted, so it cannot run after later work on that thread.
    o.onState = [w](DtlsState s) {
      auto p = w.lock();
      if (!p) return;
      auto task = [p, s] {
        p->dtlsState_ = s;
        // On connected, SRTP keys from the handshake set up the video track's session, with
        // dtlsClient choosing which side's keys to use. Then the SCTP association starts toward
        // the remote port and message size.
        if (s == DtlsState::connected) {
          SctpPeer peer;
          std::shared_ptr<DtlsTransport> dtls;
          std::shared_ptr<VideoTrack> video;
          {
            std::lock_guard lock(p->mu_);
            peer = p->sctpPeer_;
            dtls = p->dtls_;
            video = p->video_;
          }
          if (video && video->bound() && dtls) {
            if (auto keys = dtls->srtpKeys()) {
              if (auto srtp = SrtpSession::create(*keys, peer.dtlsClient)) video->connect(std::move(*srtp));
            }
          }
          p->sctp_->start(peer);
        }
        p->recompute();
      };
      if (p->thread_->isCurrent()) {
        task();
      } else {
        p->thread_->post(task, true);
      }
    };
    o.onData = [w](std::span<const std::uint8_t> d) {
      if (auto p = w.lock()) p->sctp_->receive(d);
    };
    auto dtls = DtlsTransport::create(std::move(o));
    if (!dtls) return base::fail(dtls.error());
    std::shared_ptr<DtlsTransport> shared(std::move(*dtls));
    {
      std::lock_guard lock(mu_);
      // If close() ran while DTLS was being made, the new transport is dropped here and never
      // published.
      if (closed_) return base::fail("connection is closed");
      dtls_ = shared;
      sctpPeer_ = SctpPeer{.dtlsClient = role == DtlsRole::client,
                           .remotePort = remote.transport.sctpPort,
                           .remoteMaxMessageSize = remote.transport.maxMessageSize};
    }
    // dtlsRaw_ is published after dtls_, for the packet and SCTP paths that read it without taking
    // mu_.
    dtlsRaw_ = shared.get();
    // A server waits for the client's hello; a client starts once ICE is up.
    if (role == DtlsRole::server) return shared->start();
    // If ICE connected before DTLS existed, the client starts here; otherwise ICE's connected
    // callback starts it.
    if (iceState_ == ConnectionState::connected) startDtlsClient();
    return {};
  }

  // Task thread.
  void startDtlsClient() {
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard lock(mu_);
      // dtlsStarted_, checked and set under mu_, makes start() run at most once when both ICE's
      // callback and startDtls reach here.
      if (!sctpPeer_.dtlsClient || dtlsStarted_ || !dtls_) return;
      dtlsStarted_ = true;
      dtls = dtls_;
    }
    if (auto r = dtls->start(); !r) {
      base::logError("transport", "dtls did not start: " + r.error().text());
      // A failed start marks DTLS failed, which the next recompute reports as the connection
      // failing.
      dtlsState_ = DtlsState::failed;
    }
  }

  // Task thread: the state the host sees, from the layers' states.
  void recompute() {
    // Precedence is closed, then failed, then disconnected. Connected needs both ICE and DTLS
    // connected; ICE checking or connected without DTLS gives checking; anything else is new.
    // Example: ICE connected with DTLS still handshaking yields checking.
    const auto ice = iceState_.load();
    const auto dtls = dtlsState_.load();
    ConnectionState next = ConnectionState::new_;
    if (dtls == DtlsState::closed || sctpClosed_) {
      next = ConnectionState::closed;  // the peer hung up
    } else if (ice == ConnectionState::failed || dtls == DtlsState::failed) {
      next = ConnectionState::failed;
    } else if (ice == ConnectionState::disconnected) {
      next = ConnectionState::disconnected;
    } else if (ice == ConnectionState::connected && dtls == DtlsState::connected) {
      next = ConnectionState::connected;
    } else if (ice == ConnectionState::checking || ice == ConnectionState::connected) {
      next = ConnectionState::checking;
    }
    std::function<void(ConnectionState)> f;
    {
      std::lock_guard lock(mu_);
      // Failed and closed are terminal, and an unchanged state is not reported again. So each
      // change reaches onState_ at most once.
      if (closed_ || state_ == next || state_ == ConnectionState::failed || state_ == ConnectionState::closed) return;
      state_ = next;
      f = onState_;
    }
    if (next == ConnectionState::failed) {
      auto* dtlsNow = dtlsRaw_.load();
      // When both layers failed, the ICE failure is the one logged.
      base::logError("transport", ice == ConnectionState::failed ? std::string("ice failed")
                                  : "dtls failed: " + (dtlsNow ? dtlsNow->error().text() : std::string("not made")));
    } else if (next == ConnectionState::closed) {
      base::logInfo("transport", sctpClosed_ ? "sctp association ended" : "dtls closed by the peer");
    } else if (next == ConnectionState::disconnected) {
      base::logInfo("transport", "ice disconnected");
    }
    if (f) f(next);
  }

  const Settings settings_;
  const std::shared_ptr<TaskThread> thread_;
  std::unique_ptr<SctpTransport> sctp_;  // set by init(), then never changed
  // Mirrors dtls_ for readers that must not take mu_; it stays null until startDtls.
  std::atomic<DtlsTransport*> dtlsRaw_{nullptr};
  // Task thread.
  std::atomic<ConnectionState> iceState_{ConnectionState::new_};
  std::atomic<DtlsState> dtlsState_{DtlsState::new_};
  std::atomic<bool> sctpClosed_{false};

  mutable std::mutex mu_;  // short; never held across a call into a layer
  std::shared_ptr<IceAgent> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<VideoTrack> video_;
  std::optional<sdp::SessionDescription> remote_;
  // Set in startDtls. dtlsClient also decides whether startDtlsClient starts the handshake and
  // which SRTP keys are used.
  SctpPeer sctpPeer_;
  bool offering_ = false;
  bool answered_ = false;
  bool dtlsStarted_ = false;
  bool closed_ = false;
  ConnectionState state_ = ConnectionState::new_;
  std::function<void(ConnectionState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
};

}  // namespace

// make_shared comes before init() because the callbacks need weak_from_this(). If init fails, the
// error is returned and the Peer is released.
base::Result<std::shared_ptr<PeerConnection>> newPeerConnection(const Settings& settings) {
  auto p = std::make_shared<Peer>(settings);
  if (auto r = p->init(); !r) return base::fail(r.error());
  return std::shared_ptr<PeerConnection>(std::move(p));
}

}  // namespace quillmar::rtc
