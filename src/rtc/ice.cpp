#include "rtc/ice.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <nice/agent.h>
#include <nice/debug.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "rtc/callback_gate.h"
#include "rtc/candidate_filter.h"
#include "rtc/glib_source.h"
#include "rtc/ice_server_url.h"
#include "rtc/tls_tunnel.h"

// How the settings' timeouts map onto libnice 0.1.21:
// - libnice's own keep-alives run on its fixed timer Tr (25 s) and RFC 7675
//   consent checks on its fixed ~5 s interval with a 30 s expiry; neither can
//   be set to our keep-alive interval. We enable consent freshness so a peer
//   that stops answering is eventually failed by libnice itself.
// - libnice's "idle-timeout" (how long an agent with no pairs left to check
//   waits before declaring failure) is set to the failed timeout.
// - libnice reports no "disconnected" after it has connected and hands us no
//   STUN traffic, so disconnected/failed on silence are ours: a timer on the
//   loop thread measured from the last packet we were given (see
//   IceOptions::silenceTimeouts).
//
// Refusing remote candidates: the remote description's candidates pass the
// filter before libnice sees them, but libnice learns peer-reflexive ones from
// incoming checks and may select a pair with one. libnice cannot be told to
// drop a remote candidate, so we never treat such a pair as usable: while the
// selected pair's remote address is refused, we report "checking", send()
// fails and received packets are dropped. If no acceptable pair is selected
// within the failed timeout, the connection fails and the stream is removed,
// so libnice stops answering the peer's checks and consent requests.

namespace quillmar::rtc {

namespace {

constexpr guint componentId = 1;

std::optional<base::IPAddress> toIP(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  return base::parseIP(buf);
}

sdp::CandidateType toSdpType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return sdp::CandidateType::srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return sdp::CandidateType::prflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return sdp::CandidateType::relay;
    case NICE_CANDIDATE_TYPE_HOST: break;
  }
  return sdp::CandidateType::host;
}

NiceCandidateType toNiceType(sdp::CandidateType t) {
  switch (t) {
    case sdp::CandidateType::srflx: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case sdp::CandidateType::prflx: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case sdp::CandidateType::relay: return NICE_CANDIDATE_TYPE_RELAYED;
    case sdp::CandidateType::host: break;
  }
  return NICE_CANDIDATE_TYPE_HOST;
}

guint toMillis(std::chrono::milliseconds d) {
  return static_cast<guint>(std::clamp<std::int64_t>(d.count(), 1, 24 * 3600 * 1000));
}

// libnice wants literal addresses; servers are IPv4 like everything else.
std::optional<std::string> resolveV4(const std::string& host) {
  if (auto ip = base::parseIP(host)) {
    if (ip->isIPv4()) return ip->toString();
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  NiceAddress a;
  nice_address_init(&a);
  nice_address_set_from_sockaddr(&a, res->ai_addr);
  freeaddrinfo(res);
  auto ip = toIP(a);
  if (!ip) return std::nullopt;
  return ip->toString();
}

}  // namespace

struct IceAgent::Impl : std::enable_shared_from_this<IceAgent::Impl> {
  Settings settings;
  IceOptions options;

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint streamId = 0;
  IceCredentials local;
  std::thread thread;
  std::thread::id loopThreadId;
  std::mutex joinMu;

  // Guards closed against the agent pointer's users on other threads.
  mutable std::shared_mutex mu;
  bool closed = false;
  std::atomic<bool> sendable{false};

  mutable std::mutex stateMu;
  std::condition_variable stateCv;
  ConnectionState state = ConnectionState::new_;
  bool gathered = false;
  std::vector<sdp::Candidate> candidates;

  CallbackGate gate;

  // Loop thread only.
  bool loopClosed = false;
  bool gatherStarted = false;
  bool remoteSet = false;
  bool failed = false;
  bool streamRemoved = false;
  bool selectedOk = false;
  bool haveSelected = false;
  bool silent = false;
  bool everConnected = false;
  NiceComponentState niceState = NICE_COMPONENT_STATE_DISCONNECTED;
  ConnectionState reported = ConnectionState::new_;
  std::chrono::steady_clock::time_point lastRx{};
  GSource* watchdog = nullptr;
  GSource* refuseTimer = nullptr;
  GSource* closeTimer = nullptr;
  bool haveRelays = false;
  bool gatherWanted = false;  // gathering waits for the TLS relays' first handshakes
  std::vector<std::unique_ptr<TlsTunnel>> tunnels;  // loop thread, or before and after it runs
  std::size_t unsettledTunnels = 0;

  ~Impl() {
    tunnels.clear();  // their sources live on ctx
    if (wakeSource) {
      g_source_destroy(wakeSource);
      g_source_unref(wakeSource);
    }
    if (agent) g_object_unref(agent);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId; }

  // Work for the loop thread from other threads goes through our own locked
  // queue and a source that is ready while the queue is not empty; other
  // threads only wake the context. Nothing GLib allocates crosses threads,
  // so TSan sees every hand-over (GLib's own locks it cannot see).
  struct WakeSource {
    GSource source;
    Impl* impl;
  };
  GSource* wakeSource = nullptr;
  std::mutex postMu;
  std::deque<std::function<void()>> posted;

  void post(std::function<void()> f) {
    {
      std::lock_guard q(postMu);
      posted.push_back(std::move(f));
    }
    g_main_context_wakeup(ctx);
  }

  bool anyPosted() {
    std::lock_guard q(postMu);
    return !posted.empty();
  }
  static gboolean wakePrepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<WakeSource*>(s)->impl->anyPosted();
  }
  static gboolean wakeCheck(GSource* s) { return reinterpret_cast<WakeSource*>(s)->impl->anyPosted(); }
  static gboolean wakeDispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<WakeSource*>(s)->impl->runPosted();
    return G_SOURCE_CONTINUE;
  }
  static inline GSourceFuncs wakeFuncs{&wakePrepare, &wakeCheck, &wakeDispatch, nullptr, nullptr, nullptr};

  void runPosted() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard q(postMu);
        if (posted.empty()) return;
        f = std::move(posted.front());
        posted.pop_front();
      }
      f();
    }
  }

  // Runs fn on the loop thread so that libnice's signals, which it emits on
  // the calling thread, only ever arrive there.
  base::Result<void> runOnLoop(std::function<base::Result<void>()> fn) {
    if (onLoopThread()) {
      if (loopClosed) return base::fail("ice agent closed", base::ErrorKind::closed);
      return fn();
    }
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    auto fut = done->get_future();
    {
      std::shared_lock lock(mu);
      if (closed) return base::fail("ice agent closed", base::ErrorKind::closed);
      post([this, done, fn = std::move(fn)] {
        done->set_value(loopClosed ? base::fail("ice agent closed", base::ErrorKind::closed) : fn());
      });
    }
    return fut.get();
  }

  void run() {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    loopClosed = true;
    dropSource(watchdog);
    dropSource(refuseTimer);
    dropSource(closeTimer);
    g_signal_handlers_disconnect_by_data(agent, this);
    if (!streamRemoved) nice_agent_attach_recv(agent, streamId, componentId, ctx, nullptr, nullptr);
    g_object_unref(agent);
    agent = nullptr;
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    tunnels.clear();
    dropSource(wakeSource);
    runPosted();  // so that no caller waits forever
    g_main_context_pop_thread_default(ctx);
  }

  // Ends the loop, first giving back our TURN allocations so that the servers
  // do not keep them (and count them against the lease) until they expire. A
  // server that does not answer holds the end back by at most a second.
  void shutDown() {
    if (!haveRelays) {
      g_main_loop_quit(loop);
      return;
    }
    nice_agent_close_async(
        agent, [](GObject*, GAsyncResult*, gpointer p) { g_main_loop_quit(static_cast<Impl*>(p)->loop); }, this);
    armTimer(closeTimer, std::chrono::seconds(1), [](gpointer p) -> gboolean {
      auto* self = static_cast<Impl*>(p);
      g_source_unref(self->closeTimer);
      self->closeTimer = nullptr;
      g_main_loop_quit(self->loop);
      return G_SOURCE_REMOVE;
    });
  }

  // --- gathering (loop thread) ---

  bool startGathering() {
    gatherWanted = false;
    return nice_agent_gather_candidates(agent, streamId);
  }

  // A TLS relay is offered to libnice only once its server proved itself.
  void onTunnelSettled(std::size_t index, bool ok, const std::string& user, const std::string& pass) {
    --unsettledTunnels;
    if (loopClosed || !agent) return;
    if (ok && nice_agent_set_relay_info(agent, streamId, componentId, settings.localAddress.toString().c_str(),
                                        tunnels[index]->port(), user.c_str(), pass.c_str(),
                                        NICE_RELAY_TYPE_TURN_TCP))
      haveRelays = true;
    if (unsettledTunnels > 0 || !gatherWanted || startGathering()) return;
    {
      std::lock_guard lock(stateMu);  // nothing to wait for
      gathered = true;
    }
    stateCv.notify_all();
    fail();
  }

  // --- timers (loop thread) ---

  void armTimer(GSource*& slot, std::chrono::milliseconds after, GSourceFunc fn) {
    dropSource(slot);
    slot = g_timeout_source_new(toMillis(after));
    g_source_set_callback(slot, fn, this, nullptr);
    g_source_attach(slot, ctx);
  }

  static gboolean onWatchdog(gpointer p) {
    auto* self = static_cast<Impl*>(p);
    g_source_unref(self->watchdog);
    self->watchdog = nullptr;
    if (self->loopClosed || self->failed) return G_SOURCE_REMOVE;
    self->checkSilence();
    return G_SOURCE_REMOVE;
  }

  void checkSilence() {
    using namespace std::chrono;
    const auto quiet = duration_cast<milliseconds>(steady_clock::now() - lastRx);
    if (quiet >= settings.failedTimeout) {
      fail();
      return;
    }
    if (quiet >= settings.disconnectedTimeout) {
      silent = true;
      update();
      armTimer(watchdog, settings.failedTimeout - quiet, &Impl::onWatchdog);
    } else {
      armTimer(watchdog, settings.disconnectedTimeout - quiet, &Impl::onWatchdog);
    }
  }

  static gboolean onRefuseTimeout(gpointer p) {
    auto* self = static_cast<Impl*>(p);
    g_source_unref(self->refuseTimer);
    self->refuseTimer = nullptr;
    if (!self->loopClosed && !self->failed) self->fail();
    return G_SOURCE_REMOVE;
  }

  // --- state (loop thread) ---

  void fail() {
    if (failed) return;
    failed = true;
    sendable = false;
    dropSource(watchdog);
    dropSource(refuseTimer);
    report(ConnectionState::failed);
    // Silence towards the peer: no more check answers, keep-alives or data.
    // Removed from an idle source, not from inside a libnice signal.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          if (!self->loopClosed && !self->streamRemoved) {
            self->streamRemoved = true;
            nice_agent_remove_stream(self->agent, self->streamId);
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, ctx);
    g_source_unref(idle);
  }

  void update() {
    if (failed || loopClosed) return;
    const bool niceUp = niceState == NICE_COMPONENT_STATE_CONNECTED || niceState == NICE_COMPONENT_STATE_READY;
    if (niceUp && haveSelected && !selectedOk) {
      if (!refuseTimer) armTimer(refuseTimer, settings.failedTimeout, &Impl::onRefuseTimeout);
    } else {
      dropSource(refuseTimer);
    }
    ConnectionState s = ConnectionState::new_;
    if (niceUp && haveSelected && selectedOk) {
      s = silent ? ConnectionState::disconnected : ConnectionState::connected;
      if (!everConnected) {
        everConnected = true;
        lastRx = std::chrono::steady_clock::now();
        if (options.silenceTimeouts) armTimer(watchdog, settings.disconnectedTimeout, &Impl::onWatchdog);
      }
    } else if (niceUp || niceState == NICE_COMPONENT_STATE_CONNECTING) {
      s = ConnectionState::checking;
    }
    report(s);
  }

  void report(ConnectionState s) {
    if (s == reported) return;
    reported = s;
    sendable = s == ConnectionState::connected || s == ConnectionState::disconnected;
    {
      std::lock_guard lock(stateMu);
      if (state == ConnectionState::closed) return;
      state = s;
    }
    CallbackGate::Scope scope(gate);
    if (scope && options.onState) options.onState(s);
  }

  // --- libnice signals (loop thread) ---

  static void onGatheringDone(NiceAgent*, guint stream, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (stream != self->streamId || self->loopClosed) return;
    std::vector<sdp::Candidate> out;
    GSList* list = nice_agent_get_local_candidates(self->agent, self->streamId, componentId);
    for (GSList* i = list; i; i = i->next) {
      auto* nc = static_cast<NiceCandidate*>(i->data);
      if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
      if (self->settings.relayOnly && nc->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
      auto ip = toIP(nc->addr);
      if (!ip || !ip->isIPv4()) continue;
      sdp::Candidate c;
      c.foundation = nc->foundation;
      c.component = componentId;
      c.transport = "udp";
      c.priority = nc->priority;
      c.ip = ip;
      c.address = ip->toString();
      c.port = static_cast<std::uint16_t>(nice_address_get_port(&nc->addr));
      c.type = toSdpType(nc->type);
      if (c.type != sdp::CandidateType::host) {
        if (auto base = toIP(nc->base_addr)) {
          c.relatedAddress = base->toString();
          c.relatedPort = static_cast<std::uint16_t>(nice_address_get_port(&nc->base_addr));
        }
      }
      out.push_back(std::move(c));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    {
      std::lock_guard lock(self->stateMu);
      self->candidates = std::move(out);
      self->gathered = true;
    }
    self->stateCv.notify_all();
  }

  static void onComponentState(NiceAgent*, guint stream, guint component, guint state, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (stream != self->streamId || component != componentId || self->loopClosed) return;
    self->niceState = static_cast<NiceComponentState>(state);
    if (self->niceState == NICE_COMPONENT_STATE_FAILED) {
      self->fail();
      return;
    }
    self->update();
  }

  static void onSelectedPair(NiceAgent*, guint stream, guint component, NiceCandidate*, NiceCandidate* remote,
                             gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (stream != self->streamId || component != componentId || self->loopClosed) return;
    self->haveSelected = true;
    auto ip = toIP(remote->addr);
    self->selectedOk = ip && ip->isIPv4() && remote->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                       self->settings.acceptRemote && self->settings.acceptRemote(*ip);
    self->update();
  }

  static void onRecv(NiceAgent*, guint stream, guint component, guint len, gchar* buf, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (stream != self->streamId || component != componentId || self->loopClosed || self->failed) return;
    if (!self->selectedOk) return;  // never from a refused pair
    self->lastRx = std::chrono::steady_clock::now();
    if (self->silent) {
      self->silent = false;
      self->update();
    }
    CallbackGate::Scope scope(self->gate);
    if (scope && self->options.onPacket)
      self->options.onPacket(std::span(reinterpret_cast<const std::uint8_t*>(buf), len));
  }
};

IceAgent::IceAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

IceAgent::~IceAgent() {
  close();
  std::lock_guard lock(impl_->joinMu);
  // Dropped on its own loop: the thread holds the state it still needs.
  if (impl_->thread.joinable()) impl_->thread.detach();
}

base::Result<std::unique_ptr<IceAgent>> IceAgent::create(const Settings& settings, IceOptions options) {
  auto v4 = settings.localAddress.to4();
  if (!v4 || settings.localAddress.isUnspecified()) return base::fail("ice needs an ipv4 local address");
  if (settings.localAddress.isLoopback() && !settings.loopbackCandidates)
    return base::fail("loopback candidates not allowed");

  static std::once_flag quiet;
  std::call_once(quiet, [] { nice_debug_disable(TRUE); });

  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->options = std::move(options);
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->agent = nice_agent_new_full(impl->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (!impl->agent) return base::fail("ice agent could not be created");
  g_object_set(impl->agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode",
               impl->options.role == IceRole::controlling ? TRUE : FALSE, "idle-timeout",
               toMillis(settings.failedTimeout), "force-relay", settings.relayOnly ? TRUE : FALSE, nullptr);

  impl->streamId = nice_agent_add_stream(impl->agent, 1);
  if (impl->streamId == 0) return base::fail("ice stream could not be added");

  NiceAddress addr;
  nice_address_init(&addr);
  if (!nice_address_set_from_string(&addr, settings.localAddress.toString().c_str()) ||
      !nice_agent_add_local_address(impl->agent, &addr))
    return base::fail("ice local address could not be added");

  bool haveStun = false;
  for (const auto& server : settings.iceServers) {
    for (const auto& url : server.urls) {
      auto u = parseIceServerUrl(url);
      if (!u) return base::fail("ice server url not understood");
      if (!u->turn && !u->udp) continue;  // STUN over TCP or TLS finds nothing ICE over UDP can use
      auto ip = resolveV4(u->host);
      if (!ip) continue;  // unreachable servers only cost us candidates
      if (!u->turn) {
        if (!haveStun) {  // libnice takes one STUN server
          g_object_set(impl->agent, "stun-server", ip->c_str(), "stun-server-port", guint{u->port}, nullptr);
          haveStun = true;
        }
        continue;
      }
      if (u->tls) {
        const std::size_t index = impl->tunnels.size();
        auto tunnel = TlsTunnel::open(
            impl->ctx, settings.localAddress, {u->host, *base::parseIP(*ip), u->port}, settings.extraCAFile,
            [raw = impl.get(), index, user = server.username, pass = server.credential](bool ok) {
              raw->onTunnelSettled(index, ok, user, pass);
            });
        if (!tunnel) continue;  // a server we cannot reach safely gives no candidates
        impl->tunnels.push_back(std::move(*tunnel));
        ++impl->unsettledTunnels;
        continue;
      }
      // Plain TCP is left out: libnice never ends its gathering when such a
      // server closes the connection before answering.
      if (!u->udp) continue;
      if (!nice_agent_set_relay_info(impl->agent, impl->streamId, componentId, ip->c_str(), u->port,
                                     server.username.c_str(), server.credential.c_str(), NICE_RELAY_TYPE_TURN_UDP))
        return base::fail("turn server not accepted");
      impl->haveRelays = true;
    }
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(impl->agent, impl->streamId, &ufrag, &pwd))
    return base::fail("ice credentials missing");
  impl->local = {ufrag, pwd};
  g_free(ufrag);
  g_free(pwd);

  Impl* raw = impl.get();
  g_signal_connect(impl->agent, "candidate-gathering-done", G_CALLBACK(&Impl::onGatheringDone), raw);
  g_signal_connect(impl->agent, "component-state-changed", G_CALLBACK(&Impl::onComponentState), raw);
  g_signal_connect(impl->agent, "new-selected-pair-full", G_CALLBACK(&Impl::onSelectedPair), raw);
  nice_agent_attach_recv(impl->agent, impl->streamId, componentId, impl->ctx, &Impl::onRecv, raw);

  impl->wakeSource = g_source_new(&Impl::wakeFuncs, sizeof(Impl::WakeSource));
  reinterpret_cast<Impl::WakeSource*>(impl->wakeSource)->impl = raw;
  g_source_attach(impl->wakeSource, impl->ctx);

  std::promise<void> started;
  auto startedF = started.get_future();
  impl->thread = std::thread([self = impl, &started] {
    self->loopThreadId = std::this_thread::get_id();
    started.set_value();
    self->run();
  });
  startedF.wait();
  return std::unique_ptr<IceAgent>(new IceAgent(std::move(impl)));
}

IceCredentials IceAgent::localCredentials() const { return impl_->local; }

base::Result<void> IceAgent::gather() {
  Impl* self = impl_.get();
  return self->runOnLoop([self]() -> base::Result<void> {
    if (self->gatherStarted) return {};
    if (self->unsettledTunnels > 0) {
      self->gatherStarted = self->gatherWanted = true;
      return {};
    }
    if (!self->startGathering()) return base::fail("ice gathering did not start");
    self->gatherStarted = true;
    return {};
  });
}

base::Result<void> IceAgent::waitGatheringComplete(const base::ContextPtr& ctx) {
  std::weak_ptr<Impl> weak = impl_;
  auto id = ctx->onDone([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->stateMu);
      self->stateCv.notify_all();
    }
  });
  base::Result<void> result;
  {
    std::unique_lock lock(impl_->stateMu);
    impl_->stateCv.wait(lock, [&] {
      return impl_->gathered || impl_->state == ConnectionState::closed || ctx->done();
    });
    if (impl_->gathered) {
      result = {};
    } else if (impl_->state == ConnectionState::closed) {
      result = base::fail("ice agent closed", base::ErrorKind::closed);
    } else {
      result = base::fail(*ctx->err());
    }
  }
  if (id) ctx->removeCallback(id);
  return result;
}

std::vector<sdp::Candidate> IceAgent::localCandidates() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->candidates;
}

base::Result<void> IceAgent::setRemote(const IceCredentials& credentials,
                                       const std::vector<sdp::Candidate>& candidates) {
  Impl* self = impl_.get();
  return self->runOnLoop([self, &credentials, &candidates]() -> base::Result<void> {
    if (self->remoteSet) return base::fail("remote ice already set");
    if (self->failed) return base::fail("ice failed");
    if (!nice_agent_set_remote_credentials(self->agent, self->streamId, credentials.ufrag.c_str(),
                                           credentials.pwd.c_str()))
      return base::fail("remote ice credentials not accepted");
    self->remoteSet = true;
    GSList* list = nullptr;
    for (const auto& c : candidates) {
      if (!usableRemoteCandidate(c, self->settings.acceptRemote)) continue;
      NiceCandidate* nc = nice_candidate_new(toNiceType(c.type));
      nc->stream_id = self->streamId;
      nc->component_id = componentId;
      nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
      nc->priority = c.priority;
      std::strncpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
      if (!nice_address_set_from_string(&nc->addr, c.ip->toString().c_str())) {
        nice_candidate_free(nc);
        continue;
      }
      nice_address_set_port(&nc->addr, c.port);
      list = g_slist_append(list, nc);
    }
    int added = 0;
    if (list) added = nice_agent_set_remote_candidates(self->agent, self->streamId, componentId, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added < 0) return base::fail("remote ice candidates not accepted");
    return {};
  });
}

base::Result<void> IceAgent::send(std::span<const std::uint8_t> datagram) {
  std::shared_lock lock(impl_->mu);
  if (impl_->closed) return base::fail("ice agent closed", base::ErrorKind::closed);
  if (!impl_->sendable) return base::fail("ice not connected");
  const gint n = nice_agent_send(impl_->agent, impl_->streamId, componentId, static_cast<guint>(datagram.size()),
                                 reinterpret_cast<const gchar*>(datagram.data()));
  if (n < 0 || static_cast<std::size_t>(n) != datagram.size()) return base::fail("ice send failed");
  return {};
}

ConnectionState IceAgent::state() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->state;
}

void IceAgent::close() {
  Impl* self = impl_.get();
  {
    std::unique_lock lock(self->mu);
    if (!self->closed) {
      self->closed = true;
      self->sendable = false;
      // Posted rather than called: a quit before the loop runs would be lost.
      self->post([self] { self->shutDown(); });
    }
  }
  {
    std::lock_guard lock(self->stateMu);
    self->state = ConnectionState::closed;
  }
  self->stateCv.notify_all();
  self->gate.close();
  std::lock_guard lock(self->joinMu);
  // From its own loop the thread cannot be joined: the next close from
  // elsewhere, or the destructor, joins it once the loop has ended.
  if (self->thread.joinable() && !self->onLoopThread()) self->thread.join();
}

}  // namespace quillmar::rtc
