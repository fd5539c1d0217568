/*
 * Connects two fake peer connections in-process through one shared FakeLink; makeFakePeers builds
 * the link and the peers for sides 0 and 1. Every change happens under the link's mu, and the
 * callbacks it causes are queued as events. Each public method then unlocks and calls pump, so
 * callbacks run without the lock and may call back into the fakes. Sends go into the sending
 * side's outgoing queue and are delivered at once, or only through deliver() while manual delivery
 * is on. Channels created before the link connects wait in connecting state until an answer is
 * applied or connect() is called, and they are then opened in pairs.
 */
#include "support/fake_rtc.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillmar::testing {

using rtc::ConnectionState;
using rtc::ReadyState;

// State shared by both peers; a side's counterpart is always 1 - side.
struct FakeLink {
  struct Pending {
    std::shared_ptr<FakeDataChannel> from;
    rtc::Message message;
  };
  struct Side {
    ConnectionState state = ConnectionState::new_;
    bool closed = false;
    bool offerer = false;
    // manual keeps sends queued until FakePeer::deliver; holdGathering keeps waitGatheringComplete
    // blocked even after a local description exists; factoryUsed lets the factory hand out this
    // peer only once.
    bool manual = false;
    bool holdGathering = false;
    bool factoryUsed = false;
    // connect() sets this to 1 for the offerer and 0 for the other side, and each open adds 2. The
    // offerer's ids run 1, 3, 5 and the answerer's 0, 2, 4, so ids from the two sides never
    // collide.
    std::uint16_t nextId = 0;
    std::int64_t bandwidth = 0;
    std::function<void(ConnectionState)> onState;
    std::function<void(std::shared_ptr<rtc::DataChannel>)> onDataChannel;
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    // Undelivered messages from all of this side's channels, in send order.
    std::deque<Pending> outgoing;
    std::optional<std::string> local;
    std::optional<rtc::sdp::SessionDescription> remoteOffer;
    std::optional<rtc::Settings> settings;
    std::shared_ptr<FakeVideoSender> video;
  };

  std::mutex mu;
  // Notified when a local description is set, holdGathering changes, a side closes or a waiting
  // context finishes.
  std::condition_variable gathered;
  std::deque<std::function<void()>> events;
  // Makes sure only one thread runs events at a time, in the order they were posted.
  bool pumping = false;
  bool connected = false;
  // Shared by both sides; a send larger than this fails.
  std::size_t maxMessageSize = 262144;
  std::array<Side, 2> sides;

  // Everything below runs under mu, except pump.

  void post(std::function<void()> f) { events.push_back(std::move(f)); }

  // Runs queued events without the lock; a thread that finds another one
  // pumping leaves its events to it.
  void pump() {
    std::unique_lock lk(mu);
    // The thread that is already pumping will also run the events this caller just posted, because
    // it loops until the queue is empty.
    if (pumping) return;
    pumping = true;
    while (!events.empty()) {
      auto f = std::move(events.front());
      events.pop_front();
      lk.unlock();
      f();
      f = nullptr;  // captured state dies outside the lock
      lk.lock();
    }
    pumping = false;
  }

  // Posts a call of whatever callback get() returns when the event runs, so
  // callbacks set by an earlier event (onDataChannel) see later ones.
  template <class Get, class... Args>
  void postCallback(int side, Get get, Args... args) {
    post([this, side, get, args...] {
      // The callback is read when the event runs, not when it is posted. The event does nothing if
      // the side has closed by then.
      decltype(get()) f;
      {
        std::lock_guard lk(mu);
        if (sides[side].closed) return;
        f = get();
      }
      if (f) f(args...);
    });
  }

  // Drops a channel's callbacks (they may hold the channel itself) once the
  // events queued before have run, letting them die outside the lock.
  void releaseCallbacks(const std::shared_ptr<FakeDataChannel>& ch) {
    // Posted rather than done at once, so events queued earlier, such as the onClose call, still
    // find their callbacks.
    post([this, ch] {
      std::function<void()> a, b, c;
      std::function<void(rtc::Message)> d;
      std::lock_guard lk(mu);
      a = std::exchange(ch->onOpen_, nullptr);
      b = std::exchange(ch->onClose_, nullptr);
      c = std::exchange(ch->onLow_, nullptr);
      d = std::exchange(ch->onMessage_, nullptr);
      // The lock goes before a-d do.
    });
  }

  void setState(int side, ConnectionState s) {
    auto& sd = sides[side];
    // Setting the same state again posts no event, and a closed side keeps its closed state.
    if (sd.closed || sd.state == s) return;
    sd.state = s;
    postCallback(side, [&sd] { return sd.onState; }, s);
  }

  void open(const std::shared_ptr<FakeDataChannel>& ch) {
    const int side = ch->side_;
    const int other = 1 - side;
    // If the other side has already closed, the channel closes at once and gets no mirror.
    if (sides[other].closed) {
      finishClose(ch);
      return;
    }
    ch->id_ = sides[side].nextId;
    sides[side].nextId = static_cast<std::uint16_t>(sides[side].nextId + 2);
    // The mirror on the other side gets the same label, init and id, and each end holds the other
    // through a weak remote_.
    auto remote = std::make_shared<FakeDataChannel>(ch->link_, other, ch->label_, ch->init_);
    remote->id_ = ch->id_;
    remote->remote_ = ch;
    ch->remote_ = remote;
    remote->state_ = ReadyState::open;
    ch->state_ = ReadyState::open;
    sides[other].channels.push_back(remote);
    auto& osd = sides[other];
    // Order of events: the other side's onDataChannel, then the mirror's onOpen, then the local
    // onOpen. Because callbacks are looked up at run time, an onOpen set inside onDataChannel is
    // still called.
    postCallback(other, [&osd] { return osd.onDataChannel; }, std::shared_ptr<rtc::DataChannel>(remote));
    postCallback(other, [r = remote.get()] { return r->onOpen_; });
    postCallback(side, [c = ch.get()] { return c->onOpen_; });
  }

  void connect() {
    if (connected) return;
    connected = true;
    // Side 1 is the offerer only if it offered and side 0 did not; in every other case side 0 is.
    const int offerer = sides[1].offerer && !sides[0].offerer ? 1 : 0;
    sides[offerer].nextId = 1;
    sides[1 - offerer].nextId = 0;
    for (int s = 0; s < 2; ++s) {
      // Each side moves from new to checking to connected, posting one onState event per step.
      setState(s, ConnectionState::checking);
      setState(s, ConnectionState::connected);
    }
    for (int s = 0; s < 2; ++s) {
      if (sides[s].closed) continue;
      // Opens only channels still connecting that have no mirror. The mirrors created while
      // handling side 0 are already open, so the pass over side 1 skips them.
      auto waiting = sides[s].channels;
      for (const auto& ch : waiting)
        if (ch->state_ == ReadyState::connecting && !ch->remote_.lock()) open(ch);
    }
  }

  // Linear scan of this side's outgoing queue.
  bool hasPending(const FakeDataChannel* ch) const {
    const auto& q = sides[ch->side_].outgoing;
    return std::any_of(q.begin(), q.end(), [&](const Pending& p) { return p.from.get() == ch; });
  }

  void closeOne(const std::shared_ptr<FakeDataChannel>& ch) {
    // Does nothing when called twice; a null pointer stands for a channel that never got a mirror.
    if (!ch || ch->state_ == ReadyState::closed) return;
    ch->state_ = ReadyState::closed;
    auto& q = sides[ch->side_].outgoing;
    // Messages still queued from this channel are dropped, not delivered.
    std::erase_if(q, [&](const Pending& p) { return p.from == ch; });
    postCallback(ch->side_, [c = ch.get()] { return c->onClose_; });
    releaseCallbacks(ch);
  }

  // Both ends of a channel reach closed.
  void finishClose(const std::shared_ptr<FakeDataChannel>& ch) {
    // remote may be null if the channel never opened.
    auto remote = ch->remote_.lock();
    closeOne(ch);
    closeOne(remote);
  }

  // onLow fires only when the buffered amount crosses the threshold from above. Example: threshold
  // 100, buffered 150, an 80-byte message leaves 70, so the event is posted; the next message
  // leaves it below and posts nothing.
  void deliverOne(int side) {
    auto p = std::move(sides[side].outgoing.front());
    sides[side].outgoing.pop_front();
    auto& ch = *p.from;
    const auto before = ch.buffered_;
    ch.buffered_ -= p.message.data.size();
    if (before > ch.threshold_ && ch.buffered_ <= ch.threshold_) postCallback(side, [c = &ch] { return c->onLow_; });
    auto remote = ch.remote_.lock();
    // A message whose receiving end is no longer open is discarded, but it still counts as sent.
    if (remote && remote->state_ == ReadyState::open)
      postCallback(1 - side, [r = remote.get()] { return r->onMessage_; }, std::move(p.message));
    // A channel in closing state closes both ends once its last queued message has gone out.
    if (ch.state_ == ReadyState::closing && !hasPending(&ch)) finishClose(p.from);
  }

  void closeSide(int side) {
    auto& sd = sides[side];
    if (sd.closed) return;
    sd.closed = true;
    sd.state = ConnectionState::closed;
    // Closes both ends of every channel on this side; the other side's connection state is left
    // unchanged.
    for (const auto& ch : sd.channels) finishClose(ch);
    // Posted after the channel close events, so those events still reach their callbacks first.
    post([this, side] {
      std::function<void(ConnectionState)> a;
      std::function<void(std::shared_ptr<rtc::DataChannel>)> b;
      std::lock_guard lk(mu);
      a = std::exchange(sides[side].onState, nullptr);
      b = std::exchange(sides[side].onDataChannel, nullptr);
    });
    sd.outgoing.clear();
    // Wakes waitGatheringComplete so that it fails with linkGone.
    gathered.notify_all();
  }

  // Fixed ICE credentials and digest bytes that differ by side, plus one host candidate on port
  // 50000 + side. The candidate uses the local address from the factory settings if there were
  // any, and loopback otherwise.
  rtc::sdp::LocalTransport transport(int side) const {
    rtc::sdp::LocalTransport t;
    t.iceUfrag = side == 0 ? "fakeA" : "fakeB";
    t.icePwd = side == 0 ? "fakepasswordfakepasswordA" : "fakepasswordfakepasswordB";
    t.fingerprint.algorithm = "sha-256";
    t.fingerprint.digest.assign(32, static_cast<std::uint8_t>(0xA0 + side));
    const auto& s = sides[side].settings;
    rtc::sdp::Candidate c;
    c.foundation = "1";
    c.priority = 2130706431;
    c.ip = s ? s->localAddress : base::IPAddress::fromV4({127, 0, 0, 1});
    c.address = c.ip->toString();
    c.port = static_cast<std::uint16_t>(50000 + side);
    t.candidates.push_back(c);
    t.sessionId = static_cast<std::uint64_t>(side + 1);
    return t;
  }
};

namespace {

// The error returned by any call once the side has closed or the link is gone.
base::Error linkGone() { return base::Error("peer connection closed"); }

}  // namespace

// --- FakeDataChannel ---

FakeDataChannel::FakeDataChannel(std::weak_ptr<FakeLink> link, int side, std::string label,
                                 rtc::DataChannelInit init)
    : link_(std::move(link)), side_(side), label_(std::move(label)), init_(std::move(init)) {}

// Without a link nothing else can write id_, so it is read without a lock.
std::optional<std::uint16_t> FakeDataChannel::id() const {
  auto link = link_.lock();
  if (!link) return id_;
  std::lock_guard lk(link->mu);
  return id_;
}

// A channel whose link has been destroyed reports closed.
ReadyState FakeDataChannel::readyState() const {
  auto link = link_.lock();
  if (!link) return ReadyState::closed;
  std::lock_guard lk(link->mu);
  return state_;
}

// A callback set on a closed channel is not stored, because releaseCallbacks has already run for
// it and would never drop it.
#define QUILLMAR_FAKE_SETTER(method, member, type)  \
  void FakeDataChannel::method(type f) {            \
    auto link = link_.lock();                       \
    if (!link) return;                              \
    std::lock_guard lk(link->mu);                   \
    if (state_ != ReadyState::closed) member = std::move(f); \
  }
QUILLMAR_FAKE_SETTER(onOpen, onOpen_, std::function<void()>)
QUILLMAR_FAKE_SETTER(onClose, onClose_, std::function<void()>)
QUILLMAR_FAKE_SETTER(onBufferedAmountLow, onLow_, std::function<void()>)
QUILLMAR_FAKE_SETTER(onMessage, onMessage_, std::function<void(rtc::Message)>)
#undef QUILLMAR_FAKE_SETTER

base::Result<void> FakeDataChannel::sendText(std::string_view text) {
  // Text and binary sends share one path and differ only in the binary flag.
  return send(rtc::Message{.binary = false, .data = std::string(text)});
}

base::Result<void> FakeDataChannel::sendBinary(std::span<const std::uint8_t> bytes) {
  return send(rtc::Message{.binary = true, .data = std::string(bytes.begin(), bytes.end())});
}

// The channel finds its owning shared_ptr in its side's list, and the queue entry holds that
// pointer, which keeps the channel alive until delivery. A channel missing from the list fails as
// not open.
base::Result<void> FakeDataChannel::send(rtc::Message m) {
  auto link = link_.lock();
  if (!link) return base::fail(linkGone());
  {
    std::lock_guard lk(link->mu);
    if (state_ != ReadyState::open) return base::fail("data channel not open");
    if (m.data.size() > link->maxMessageSize) return base::fail("message too large");
    std::shared_ptr<FakeDataChannel> self;
    for (const auto& ch : link->sides[side_].channels)
      if (ch.get() == this) self = ch;
    if (!self) return base::fail("data channel not open");
    // Grows by the message size here and shrinks again when deliverOne sends it.
    buffered_ += m.data.size();
    auto& sd = link->sides[side_];
    sd.outgoing.push_back(FakeLink::Pending{std::move(self), std::move(m)});
    // In automatic mode the whole queue is flushed, including messages left over from manual mode.
    if (!sd.manual)
      while (!sd.outgoing.empty()) link->deliverOne(side_);
  }
  // Runs the onMessage and onLow events that delivery posted, after the lock is released.
  link->pump();
  return {};
}

std::size_t FakeDataChannel::bufferedAmount() const {
  auto link = link_.lock();
  if (!link) return 0;
  std::lock_guard lk(link->mu);
  return buffered_;
}

void FakeDataChannel::setBufferedAmountLowThreshold(std::size_t bytes) {
  auto link = link_.lock();
  if (!link) return;
  std::lock_guard lk(link->mu);
  threshold_ = bytes;
}

void FakeDataChannel::close() {
  auto link = link_.lock();
  if (!link) return;
  {
    std::lock_guard lk(link->mu);
    if (state_ == ReadyState::closing || state_ == ReadyState::closed) return;
    std::shared_ptr<FakeDataChannel> self;
    for (const auto& ch : link->sides[side_].channels)
      if (ch.get() == this) self = ch;
    if (!self) return;
    // An open channel with queued messages moves to closing, and deliverOne closes it after the
    // last one. A channel that is connecting, or has nothing queued, closes both ends now.
    if (state_ == ReadyState::open && link->hasPending(this)) {
      state_ = ReadyState::closing;  // the rest goes out first
    } else {
      link->finishClose(self);
    }
  }
  link->pump();
}

// --- FakeVideoSender ---

base::Result<void> FakeVideoSender::writeRTP(std::span<const std::uint8_t> packet) {
  std::lock_guard lk(mu_);
  // Fails until setBound(true); each accepted packet is stored as a copy.
  if (!bound_) return base::fail("video track not bound");
  written_.emplace_back(packet.begin(), packet.end());
  return {};
}

base::Result<std::vector<std::uint8_t>> FakeVideoSender::readRTCP(const base::ContextPtr& ctx) {
  return rtcp_.recv(ctx);
}

bool FakeVideoSender::bound() const {
  std::lock_guard lk(mu_);
  return bound_;
}

void FakeVideoSender::setBound(bool b) {
  std::lock_guard lk(mu_);
  bound_ = b;
}

std::vector<std::vector<std::uint8_t>> FakeVideoSender::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

// --- FakePeer ---

FakePeer::FakePeer(std::shared_ptr<FakeLink> link, int side) : link_(std::move(link)), side_(side) {}

// Dropping a peer closes its side, and with it both ends of every channel it owns.
FakePeer::~FakePeer() { close(); }

base::Result<void> FakePeer::setRemoteDescription(rtc::SdpType type, std::string_view sdp) {
  {
    std::lock_guard lk(link_->mu);
    auto& sd = link_->sides[side_];
    if (sd.closed) return base::fail(linkGone());
    // An offer is only parsed and stored for createAnswer. An answer requires that this side made
    // an offer, and applying it connects the link.
    if (type == rtc::SdpType::offer) {
      auto offer = rtc::sdp::parseOffer(sdp);
      if (!offer) return base::fail(offer.error());
      sd.remoteOffer = std::move(*offer);
    } else {
      if (!sd.offerer) return base::fail("no local offer");
      auto answer = rtc::sdp::parseAnswer(sdp);
      if (!answer) return base::fail(answer.error());
      link_->connect();
    }
  }
  link_->pump();
  return {};
}

base::Result<void> FakePeer::createAnswer() {
  std::lock_guard lk(link_->mu);
  auto& sd = link_->sides[side_];
  if (sd.closed) return base::fail(linkGone());
  // Fails unless setRemoteDescription has stored an offer; success wakes anyone waiting for
  // gathering.
  if (!sd.remoteOffer) return base::fail("no remote offer");
  sd.local = rtc::sdp::writeAnswer(*sd.remoteOffer, link_->transport(side_));
  // This stage answers with data channels only, so no track is ever bound.
  if (sd.video) sd.video->setBound(false);
  link_->gathered.notify_all();
  return {};
}

base::Result<void> FakePeer::createOffer() {
  std::lock_guard lk(link_->mu);
  auto& sd = link_->sides[side_];
  if (sd.closed) return base::fail(linkGone());
  sd.local = rtc::sdp::writeOffer(link_->transport(side_));
  sd.offerer = true;
  link_->gathered.notify_all();
  return {};
}

// Stores the text unparsed, which lets a test supply its own offer SDP.
void FakePeer::setLocalOffer(std::string sdp) {
  std::lock_guard lk(link_->mu);
  auto& sd = link_->sides[side_];
  sd.local = std::move(sdp);
  sd.offerer = true;
  link_->gathered.notify_all();
}

base::Result<void> FakePeer::waitGatheringComplete(const base::ContextPtr& ctx) {
  auto link = link_;
  // Registered before mu is taken because the callback locks mu itself; it wakes the wait below
  // when the context finishes.
  const auto id = ctx->onDone([link] {
    std::lock_guard lk(link->mu);
    link->gathered.notify_all();
  });
  std::unique_lock lk(link->mu);
  auto& sd = link->sides[side_];
  const auto ready = [&] { return sd.local.has_value() && !sd.holdGathering; };
  link->gathered.wait(lk, [&] { return ready() || sd.closed || ctx->done(); });
  // Success needs a local description, no hold, and an open side; a closed side takes priority
  // over the context's error.
  const bool ok = ready() && !sd.closed;
  const bool closed = sd.closed;
  lk.unlock();
  if (id != 0) ctx->removeCallback(id);
  if (ok) return {};
  if (closed) return base::fail(linkGone());
  return base::fail(*ctx->err());
}

std::optional<std::string> FakePeer::localDescription() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].local;
}

bool FakePeer::hasH264Offer() const {
  std::lock_guard lk(link_->mu);
  const auto& offer = link_->sides[side_].remoteOffer;
  return offer && rtc::sdp::hasH264Offer(*offer);
}

base::Result<std::shared_ptr<rtc::VideoSender>> FakePeer::addH264Track(const rtc::VideoTrackInit&) {
  std::lock_guard lk(link_->mu);
  auto& sd = link_->sides[side_];
  if (sd.closed) return base::fail(linkGone());
  // Only one video track per side; the new sender starts unbound.
  if (sd.video) return base::fail("video track already added");
  sd.video = std::make_shared<FakeVideoSender>();
  return std::shared_ptr<rtc::VideoSender>(sd.video);
}

ConnectionState FakePeer::connectionState() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].state;
}

void FakePeer::onConnectionStateChange(std::function<void(ConnectionState)> f) {
  std::lock_guard lk(link_->mu);
  // Ignored once the side has closed, like the data channel setters.
  if (!link_->sides[side_].closed) link_->sides[side_].onState = std::move(f);
}

void FakePeer::onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> f) {
  std::lock_guard lk(link_->mu);
  if (!link_->sides[side_].closed) link_->sides[side_].onDataChannel = std::move(f);
}

base::Result<std::shared_ptr<rtc::DataChannel>> FakePeer::createDataChannel(std::string label,
                                                                            rtc::DataChannelInit init) {
  // Label and protocol are limited to 0xFFFF bytes each, and setting both maxRetransmits and
  // maxPacketLifeTime is rejected.
  if (label.size() > 0xFFFF || init.protocol.size() > 0xFFFF) return base::fail("data channel label too long");
  if (init.maxRetransmits && init.maxPacketLifeTime) return base::fail("conflicting reliability limits");
  std::shared_ptr<FakeDataChannel> ch;
  {
    std::lock_guard lk(link_->mu);
    auto& sd = link_->sides[side_];
    if (sd.closed) return base::fail(linkGone());
    ch = std::make_shared<FakeDataChannel>(link_, side_, std::move(label), std::move(init));
    sd.channels.push_back(ch);
    // A channel created before the link connects stays connecting until connect() opens it.
    if (link_->connected) link_->open(ch);
  }
  link_->pump();
  return std::shared_ptr<rtc::DataChannel>(ch);
}

std::int64_t FakePeer::bandwidthEstimate() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].bandwidth;
}

void FakePeer::close() {
  {
    std::lock_guard lk(link_->mu);
    link_->closeSide(side_);
  }
  link_->pump();
}

void FakePeer::setState(ConnectionState s) {
  {
    std::lock_guard lk(link_->mu);
    link_->setState(side_, s);
  }
  link_->pump();
}

void FakePeer::connect() {
  {
    std::lock_guard lk(link_->mu);
    link_->connect();
  }
  link_->pump();
}

void FakePeer::setManualDelivery(bool manual) {
  // Locked by hand so the lock is released before deliver(), which takes it again; turning manual
  // mode off flushes the queue.
  link_->mu.lock();
  link_->sides[side_].manual = manual;
  link_->mu.unlock();
  if (!manual) deliver();
}

// Delivers at most maxMessages from this side's queue and returns how many it delivered.
std::size_t FakePeer::deliver(std::size_t maxMessages) {
  std::size_t n = 0;
  {
    std::lock_guard lk(link_->mu);
    auto& q = link_->sides[side_].outgoing;
    for (; n < maxMessages && !q.empty(); ++n) link_->deliverOne(side_);
  }
  link_->pump();
  return n;
}

std::size_t FakePeer::pendingMessages() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].outgoing.size();
}

void FakePeer::holdGathering(bool hold) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].holdGathering = hold;
  link_->gathered.notify_all();
}

void FakePeer::setBandwidthEstimate(std::int64_t bitsPerSecond) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].bandwidth = bitsPerSecond;
}

void FakePeer::setMaxMessageSize(std::size_t bytes) {
  std::lock_guard lk(link_->mu);
  link_->maxMessageSize = bytes;
}

// Holds the peer weakly, so the factory does not keep it alive. Only the first call succeeds, and
// it stores the settings that transport() later uses for the candidate address.
rtc::PeerConnectionFactory FakePeer::factory() {
  std::weak_ptr<FakePeer> weak = weak_from_this();
  return [weak](const rtc::Settings& s) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    auto self = weak.lock();
    if (!self) return base::fail("fake peer gone");
    std::lock_guard lk(self->link_->mu);
    auto& sd = self->link_->sides[self->side_];
    if (sd.factoryUsed) return base::fail("fake peer already taken");
    sd.factoryUsed = true;
    sd.settings = s;
    return std::shared_ptr<rtc::PeerConnection>(self);
  };
}

std::optional<rtc::Settings> FakePeer::settings() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].settings;
}

bool FakePeer::closed() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].closed;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeer::channels() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].channels;
}

// Searches from the end, so the most recently created channel with that label wins.
std::shared_ptr<FakeDataChannel> FakePeer::channel(std::string_view label) const {
  std::lock_guard lk(link_->mu);
  const auto& all = link_->sides[side_].channels;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->label_ == label) return *it;
  return nullptr;
}

std::optional<rtc::sdp::SessionDescription> FakePeer::remoteOffer() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].remoteOffer;
}

std::shared_ptr<FakeVideoSender> FakePeer::videoSender() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].video;
}

// Both peers share one link; side 0 and side 1 are each other's remote.
std::pair<std::shared_ptr<FakePeer>, std::shared_ptr<FakePeer>> makeFakePeers() {
  auto link = std::make_shared<FakeLink>();
  return {std::make_shared<FakePeer>(link, 0), std::make_shared<FakePeer>(link, 1)};
}

}  // namespace quillmar::testing
