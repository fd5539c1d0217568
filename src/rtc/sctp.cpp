#include "rtc/sctp.h"

// usrsctp.h brings winsock2.h itself on Windows, and must come first there;
// without this it defines uint8_t and friends as macros for old compilers.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc/callback_gate.h"
#include "rtc/dcep.h"
#include "rtc/sctp_notice.h"

namespace quillmar::rtc {

const char* toString(SctpState s) {
  switch (s) {
    case SctpState::new_: return "new";
    case SctpState::connecting: return "connecting";
    case SctpState::connected: return "connected";
    case SctpState::closed: return "closed";
  }
  return "?";
}

namespace {

// usrsctp reports through errno; its Windows build uses the Winsock codes.
bool wouldBlock(int e) {
#ifdef _WIN32
  if (e == WSAEWOULDBLOCK) return true;
#endif
  return e == EWOULDBLOCK || e == EAGAIN;
}
bool inProgress(int e) {
#ifdef _WIN32
  if (e == WSAEINPROGRESS || e == WSAEWOULDBLOCK) return true;
#endif
  return e == EINPROGRESS;
}

constexpr std::uint16_t streamCount = 1024;
// Browsers close channels when SCTP packets grow much past what one unsplit
// UDP datagram carries on any path.
constexpr std::uint32_t pathMtu = 1200;
constexpr std::size_t receiveChunk = 64 * 1024;
constexpr std::size_t maxEarlyPackets = 64;

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

class SctpChannel;

struct SctpTransport::Impl : std::enable_shared_from_this<SctpTransport::Impl> {
  struct Outgoing {
    enum class Kind { data, reset };
    Kind kind = Kind::data;
    std::shared_ptr<SctpChannel> channel;  // null for our DCEP replies
    std::uint16_t sid = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;
    std::uint16_t prPolicy = SCTP_PR_SCTP_NONE;
    std::uint32_t prValue = 0;
    std::string bytes;      // as on the wire
    std::size_t offset = 0;  // taken by usrsctp so far
    std::size_t counted = 0;  // what it adds to the channel's buffered amount
  };

  SctpOptions options;
  SctpPeer peer;  // set by start()
  std::shared_ptr<TaskThread> thread;
  std::uintptr_t id = 0;  // our AF_CONN address
  CallbackGate outputGate;

  // Task thread only.
  struct socket* sock = nullptr;
  bool ticking = false;  // counted among the timer ticker's users
  std::map<std::uint16_t, std::string> partial;  // reassembly by stream
  std::map<std::uint16_t, bool> oversized;       // rest of a too-long message is dropped
  std::string notification;
  std::vector<std::uint16_t> resetsToSend;
  std::vector<char> receiveBuffer = std::vector<char>(receiveChunk);
  // Packets that arrive before start(): a socket that has not connected yet
  // would answer the peer's INIT with an ABORT.
  std::vector<std::vector<std::uint8_t>> early;

  mutable std::mutex mu;  // short: never held across usrsctp or callbacks
  SctpState state = SctpState::new_;
  bool closed = false;
  bool started = false;
  std::map<std::uint16_t, std::shared_ptr<SctpChannel>> channels;
  std::vector<std::shared_ptr<SctpChannel>> unnumbered;  // created before start()
  std::deque<Outgoing> queue;
  bool serviceScheduled = false;

  void post(std::function<void(Impl&)> f, bool force = false) {
    thread->post([self = shared_from_this(), f = std::move(f)] { f(*self); }, force);
  }
  void scheduleService() {
    {
      std::lock_guard lock(mu);
      if (serviceScheduled || closed) return;
      serviceScheduled = true;
    }
    post([](Impl& i) {
      {
        std::lock_guard lock(i.mu);
        i.serviceScheduled = false;
      }
      i.service();
    });
  }

  base::Result<void> open();
  void start(const SctpPeer& p);
  void input(std::span<const std::uint8_t> packet);
  void service();
  void drain();
  void pump();
  void sendResets();
  void deliver(std::uint16_t sid, std::uint32_t ppid, std::string data);
  void handleNotification(std::string_view n);
  void handleStreamReset(std::uint16_t flags, std::span<const std::uint16_t> sids);
  void lost();
  void shutdown();
  void setState(SctpState s);

  std::optional<std::uint16_t> allocateSid();
  base::Result<void> enqueue(const std::shared_ptr<SctpChannel>& ch, bool binary, std::span<const std::uint8_t> bytes);
  void enqueueControl(std::uint16_t sid, std::vector<std::uint8_t> payload);
  void closeChannel(const std::shared_ptr<SctpChannel>& ch);
  void finishChannel(const std::shared_ptr<SctpChannel>& ch);
};

class SctpChannel final : public DataChannel, public std::enable_shared_from_this<SctpChannel> {
 public:
  SctpChannel(std::weak_ptr<SctpTransport::Impl> owner, std::string label, DataChannelInit init,
              std::optional<std::uint16_t> sid, ReadyState state)
      : owner_(std::move(owner)), label_(std::move(label)), init_(std::move(init)), sid_(sid), state_(state) {}

  std::string label() const override { return label_; }
  DataChannelInit init() const override { return init_; }
  std::optional<std::uint16_t> id() const override {
    std::lock_guard lock(mu_);
    return sid_;
  }
  ReadyState readyState() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

  void onOpen(std::function<void()> f) override { setHandler(onOpen_, std::move(f), ReadyState::open); }
  void onClose(std::function<void()> f) override { setHandler(onClose_, std::move(f), ReadyState::closed); }
  void onMessage(std::function<void(Message)> f) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(f);
  }

  base::Result<void> sendText(std::string_view text) override { return send(false, asBytes(text)); }
  base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) override { return send(true, bytes); }

  std::size_t bufferedAmount() const override { return buffered_.load(); }
  void setBufferedAmountLowThreshold(std::size_t bytes) override { threshold_.store(bytes); }
  void onBufferedAmountLow(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    onLow_ = std::move(f);
  }

  void close() override {
    if (auto o = owner_.lock()) {
      o->closeChannel(shared_from_this());
    }
  }

  // The transport's side; called on the task thread.
  std::uint16_t sid() const { return id().value_or(0); }
  void number(std::uint16_t sid) {
    std::lock_guard lock(mu_);
    sid_ = sid;
  }
  void added(std::size_t n) { buffered_ += n; }
  void taken(std::size_t n) {
    const auto before = buffered_.fetch_sub(n);
    const auto t = threshold_.load();
    if (before > t && before - n <= t) fire(onLow_);
  }
  // From connecting or open to closing; false when already on the way out.
  bool beginClosing() {
    std::lock_guard lock(mu_);
    if (state_ == ReadyState::closing || state_ == ReadyState::closed) return false;
    state_ = ReadyState::closing;
    return true;
  }
  // The handler is taken with the state change, so that one set at the same
  // moment is called exactly once: here or by setHandler.
  void opened() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (state_ != ReadyState::connecting) return;
      state_ = ReadyState::open;
      f = onOpen_;
    }
    if (f) f();
  }
  // Once per channel.
  void closedNow() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (state_ == ReadyState::closed) return;
      state_ = ReadyState::closed;
      f = onClose_;
    }
    if (f) f();
  }
  void message(Message m) {
    std::function<void(Message)> f;
    {
      std::lock_guard lock(mu_);
      if (state_ != ReadyState::open) return;
      f = onMessage_;
    }
    if (f) f(std::move(m));
  }

  bool inReset = false;    // the peer reset its outgoing stream
  bool outRequested = false;
  bool outReset = false;   // our outgoing stream is reset

 private:
  base::Result<void> send(bool binary, std::span<const std::uint8_t> bytes) {
    auto o = owner_.lock();
    if (!o) return base::fail("data channel is closed");
    return o->enqueue(shared_from_this(), binary, bytes);
  }
  // A channel we create may open before its creator has set onOpen; a
  // handler set after its event is still called, on the task thread.
  void setHandler(std::function<void()>& slot, std::function<void()> f, ReadyState after) {
    bool late = false;
    {
      std::lock_guard lock(mu_);
      slot = std::move(f);
      late = slot && state_ == after;
    }
    if (!late) return;
    if (auto o = owner_.lock()) o->post([self = shared_from_this(), &slot](SctpTransport::Impl&) { self->fire(slot); });
  }
  void fire(const std::function<void()>& slot) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = slot;
    }
    if (f) f();
  }

  std::weak_ptr<SctpTransport::Impl> owner_;
  const std::string label_;
  const DataChannelInit init_;
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::size_t> threshold_{0};

  mutable std::mutex mu_;
  std::optional<std::uint16_t> sid_;
  ReadyState state_;
  std::function<void()> onOpen_, onClose_, onLow_;
  std::function<void(Message)> onMessage_;
};

namespace {

// usrsctp calls back with the AF_CONN address we registered; the registry
// turns it into a transport without ever dereferencing a stale pointer.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::weak_ptr<SctpTransport::Impl>> map;
  std::uintptr_t next = 0x1000;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<SctpTransport::Impl> lookup(void* addr) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.map.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == r.map.end() ? nullptr : it->second.lock();
}

int output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
  auto impl = lookup(addr);
  if (!impl) return 0;
  CallbackGate::Scope scope(impl->outputGate);
  if (scope && impl->options.sendPacket) {
    impl->options.sendPacket({static_cast<const std::uint8_t*>(buffer), length});
  }
  return 0;
}

void upcall(struct socket* /*sock*/, void* arg, int /*flags*/) {
  // Runs inside usrsctp with its locks held: hand over, nothing more.
  if (auto impl = lookup(arg)) impl->scheduleService();
}

// usrsctp's timers serve every association in the process, so one ticker
// drives them for all transports, and sleeps while there are none. Its own
// threads (usrsctp_init) would also open raw SCTP sockets when run as root,
// handing every SCTP packet that reaches the machine to its parser past ICE
// and DTLS.
class TimerTicker {
 public:
  static TimerTicker& get() {
    // Never destroyed: the thread may still be asleep in it at exit.
    static auto* ticker = new TimerTicker;
    return *ticker;
  }
  void addUser() {
    std::lock_guard lock(mu_);
    if (users_++ == 0) cv_.notify_all();
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }
  void removeUser() {
    std::lock_guard lock(mu_);
    --users_;
  }

 private:
  static constexpr auto tick = std::chrono::milliseconds(10);
  // A closed socket's associations are freed by timers of their own.
  static constexpr auto afterLastUser = std::chrono::seconds(1);

  void run() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return users_ > 0; });
      }
      // Time asleep does not count: no association was there to need it.
      auto last = Clock::now();
      auto lastUsed = last;
      for (;;) {
        std::this_thread::sleep_for(tick);
        const auto now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        last += elapsed;  // the fraction of a millisecond carries over
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
        std::lock_guard lock(mu_);
        if (users_ > 0) {
          lastUsed = now;
        } else if (now - lastUsed >= afterLastUser) {
          break;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  bool started_ = false;
};

// One stack per process; its timers run on the ticker.
void initStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // The default (512) throttles a megabyte-sized window.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16384);
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(streamCount);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    // The stack's defaults are for wide-area links (1 s at the least, 3 s
    // at first): a packet lost at the end of a burst, with nothing after it
    // to trigger a fast retransmit, would stall the stream for a second.
    usrsctp_sysctl_set_sctp_rto_min_default(100);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  });
}

template <typename T>
bool setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

sockaddr_conn connAddress(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

// Runs f on the task thread (or here, when called from it) and waits. False
// when the thread dropped the task because it stopped.
bool runOn(TaskThread& thread, const std::function<void()>& f) {
  if (thread.isCurrent()) {
    f();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!thread.post([done, &f] { f(); done->set_value(); }, true)) return false;
  done.reset();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {  // dropped unrun
    return false;
  }
}

}  // namespace

SctpCounters sctpCounters() {
  initStack();
  sctpstat st{};
  usrsctp_get_stat(&st);
  return {st.sctps_senddata, st.sctps_sendretransdata, st.sctps_timodata};
}

base::Result<void> SctpTransport::Impl::open() {
  initStack();
  TimerTicker::get().addUser();
  ticking = true;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.map[id] = weak_from_this();
  }
  usrsctp_register_address(reinterpret_cast<void*>(id));
  sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock) return base::fail("sctp socket failed: " + std::string(std::strerror(errno)));
  usrsctp_set_upcall(sock, &upcall, reinterpret_cast<void*>(id));
  usrsctp_set_non_blocking(sock, 1);

  const int one = 1;
  const int sndbuf = static_cast<int>(options.sendBufferBytes);
  const int rcvbuf = static_cast<int>(options.receiveBufferBytes);
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{};
  init.sinit_num_ostreams = streamCount;
  init.sinit_max_instreams = streamCount;
  bool ok = setOption(sock, SOL_SOCKET, SO_SNDBUF, sndbuf) && setOption(sock, SOL_SOCKET, SO_RCVBUF, rcvbuf) &&
            setOption(sock, IPPROTO_SCTP, SCTP_NODELAY, one) && setOption(sock, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, one) &&
            setOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, one) &&
            setOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && setOption(sock, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  // Endpoint defaults, inherited by the association: a fixed path MTU and
  // heartbeats at our keep-alive interval.
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = pathMtu;
  params.spp_hbinterval = static_cast<std::uint32_t>(options.heartbeatInterval.count());
  ok = ok && setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  if (!ok) return base::fail("sctp socket options failed: " + std::string(std::strerror(errno)));

  auto local = connAddress(id, options.localPort);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::fail("sctp bind failed: " + std::string(std::strerror(errno)));
  }
  return {};
}

void SctpTransport::Impl::setState(SctpState s) {
  {
    std::lock_guard lock(mu);
    if (state == s || closed) return;
    state = s;
  }
  if (options.onState) options.onState(s);
}

void SctpTransport::Impl::start(const SctpPeer& p) {
  if (!sock) return;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> opens;
  std::vector<std::shared_ptr<SctpChannel>> refused;
  {
    std::lock_guard lock(mu);
    if (started || closed) return;
    started = true;
    peer = p;
    for (auto& ch : unnumbered) {
      auto sid = allocateSid();
      if (!sid) {
        refused.push_back(ch);
        continue;
      }
      ch->number(*sid);
      channels[*sid] = ch;
      opens.emplace_back(*sid, dcep::encodeOpen({.label = ch->label(), .init = ch->init()}).value());
    }
    unnumbered.clear();
  }
  for (auto& ch : refused) ch->closedNow();
  for (auto& [sid, open] : opens) enqueueControl(sid, std::move(open));
  setState(SctpState::connecting);
  auto remote = connAddress(id, peer.remotePort);
  if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && !inProgress(errno)) {
    lost();
    return;
  }
  for (auto& packet : std::exchange(early, {})) input(packet);
}

void SctpTransport::Impl::input(std::span<const std::uint8_t> packet) {
  if (!sock) return;
  if (!started) {
    if (early.size() < maxEarlyPackets) early.emplace_back(packet.begin(), packet.end());
    return;
  }
  usrsctp_conninput(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0);
  service();
}

void SctpTransport::Impl::service() {
  drain();
  pump();
  sendResets();
}

void SctpTransport::Impl::drain() {
  while (sock) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    const auto n = usrsctp_recvv(sock, receiveBuffer.data(), receiveBuffer.size(), reinterpret_cast<sockaddr*>(&from),
                                 &fromLen, &info, &infoLen, &infoType, &flags);
    if (n < 0) {
      if (!wouldBlock(errno)) lost();
      return;
    }
    if (n == 0) {  // the peer shut the association down
      lost();
      return;
    }
    const std::string_view piece(receiveBuffer.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      notification.append(piece);
      if (flags & MSG_EOR) {
        const auto text = std::move(notification);
        notification.clear();
        handleNotification(text);
      }
      continue;
    }
    if (infoType != SCTP_RECVV_RCVINFO) continue;
    const auto sid = info.rcv_sid;
    auto& buf = partial[sid];
    if (!oversized[sid]) {
      if (buf.size() + piece.size() > options.localMaxMessageSize) {
        oversized[sid] = true;
        buf.clear();
      } else {
        buf.append(piece);
      }
    }
    if (flags & MSG_EOR) {
      auto data = std::move(buf);
      partial.erase(sid);
      const bool drop = oversized[sid];
      oversized.erase(sid);
      if (!drop) deliver(sid, ntohl(info.rcv_ppid), std::move(data));
    }
  }
}

void SctpTransport::Impl::deliver(std::uint16_t sid, std::uint32_t ppid, std::string data) {
  std::shared_ptr<SctpChannel> ch;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (auto it = channels.find(sid); it != channels.end()) ch = it->second;
  }
  if (ppid == static_cast<std::uint32_t>(dcep::Ppid::dcep)) {
    auto parsed = dcep::parse(asBytes(data));
    if (!parsed) return;
    if (parsed->type == dcep::Type::ack) {
      if (ch) ch->opened();
      return;
    }
    if (ch) return;  // the stream is taken: a broken peer, ignore it
    auto made = std::make_shared<SctpChannel>(weak_from_this(), parsed->open.label, parsed->open.init, sid,
                                              ReadyState::connecting);
    {
      std::lock_guard lock(mu);
      channels[sid] = made;
    }
    enqueueControl(sid, dcep::encodeAck());
    if (options.onChannel) options.onChannel(made);
    made->opened();
    return;
  }
  if (!ch || ch->inReset) return;
  // Data before the ACK means the peer has the channel (RFC 8832, 6).
  ch->opened();
  auto m = dcep::decodeMessage(ppid, asBytes(data));
  if (m) ch->message(std::move(*m));
}

void SctpTransport::Impl::handleNotification(std::string_view text) {
  const auto notice = readSctpNotice(text);
  switch (notice.kind) {
    case SctpNotice::Kind::up:
      setState(SctpState::connected);
      return;
    case SctpNotice::Kind::lost:
      lost();
      return;
    case SctpNotice::Kind::streamReset:
      handleStreamReset(notice.resetFlags, notice.streams);
      return;
    case SctpNotice::Kind::other:
      return;
  }
}

void SctpTransport::Impl::handleStreamReset(std::uint16_t flags, std::span<const std::uint16_t> sids) {
  std::vector<std::shared_ptr<SctpChannel>> affected;
  {
    std::lock_guard lock(mu);
    if (sids.empty()) {  // every stream
      for (auto& [sid, ch] : channels) affected.push_back(ch);
    } else {
      for (auto sid : sids) {
        if (auto it = channels.find(sid); it != channels.end()) affected.push_back(it->second);
      }
    }
  }
  for (auto& ch : affected) {
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      // A peer that refuses the reset cannot use the stream either.
      finishChannel(ch);
      continue;
    }
    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch->outReset = true;
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      ch->inReset = true;
      partial.erase(ch->sid());
      if (!ch->outRequested) {
        // The peer closed the channel: close our direction too, after
        // whatever is still queued for it.
        closeChannel(ch);
      }
    }
    if (ch->inReset && ch->outReset) finishChannel(ch);
  }
}

void SctpTransport::Impl::finishChannel(const std::shared_ptr<SctpChannel>& ch) {
  {
    std::lock_guard lock(mu);
    auto it = channels.find(ch->sid());
    if (it != channels.end() && it->second == ch) channels.erase(it);
  }
  ch->closedNow();
}

void SctpTransport::Impl::pump() {
  while (sock) {
    Outgoing* head = nullptr;
    {
      std::lock_guard lock(mu);
      if (closed || state != SctpState::connected || queue.empty()) return;
      head = &queue.front();  // only this thread pops, and deque growth keeps references
    }
    if (head->kind == Outgoing::Kind::reset) {
      if (head->channel) {
        head->channel->outRequested = true;
        resetsToSend.push_back(head->sid);
      }
      std::lock_guard lock(mu);
      queue.pop_front();
      continue;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = head->sid;
    spa.sendv_sndinfo.snd_ppid = htonl(head->ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (head->unordered ? SCTP_UNORDERED : 0);
    if (head->prPolicy != SCTP_PR_SCTP_NONE) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = head->prPolicy;
      spa.sendv_prinfo.pr_value = head->prValue;
    }
    const auto left = head->bytes.size() - head->offset;
    const auto n = usrsctp_sendv(sock, head->bytes.data() + head->offset, left, nullptr, 0, &spa, sizeof spa,
                                 SCTP_SENDV_SPA, 0);
    if (n < 0 && wouldBlock(errno)) return;  // the upcall tells us when there is room
    std::size_t took = n < 0 ? left : static_cast<std::size_t>(n);  // other errors drop the message
    if (took == 0) return;
    head->offset += took;
    const bool done = head->offset >= head->bytes.size();
    // Count bytes as they are taken, so the amount falls smoothly.
    std::size_t counted = 0;
    if (head->counted > 0) {
      counted = done ? head->counted : std::min(took, head->counted);
      head->counted -= counted;
    }
    auto ch = head->channel;
    if (done) {
      std::lock_guard lock(mu);
      queue.pop_front();
    }
    if (ch && counted > 0) ch->taken(counted);
  }
}

void SctpTransport::Impl::sendResets() {
  if (!sock || resetsToSend.empty()) return;
  std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + resetsToSend.size() * sizeof(std::uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(raw.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<std::uint16_t>(resetsToSend.size());
  std::memcpy(raw.data() + sizeof(sctp_reset_streams), resetsToSend.data(),
              resetsToSend.size() * sizeof(std::uint16_t));
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), static_cast<socklen_t>(raw.size())) ==
      0) {
    resetsToSend.clear();
  }
  // Otherwise a request is still in flight; the next service call retries.
}

void SctpTransport::Impl::lost() {
  std::vector<std::shared_ptr<SctpChannel>> all;
  {
    std::lock_guard lock(mu);
    if (closed || state == SctpState::closed) return;
    for (auto& [sid, ch] : channels) all.push_back(ch);
    all.insert(all.end(), unnumbered.begin(), unnumbered.end());
    channels.clear();
    unnumbered.clear();
    queue.clear();
  }
  for (auto& ch : all) ch->closedNow();
  setState(SctpState::closed);
}

void SctpTransport::Impl::shutdown() {
  std::vector<std::shared_ptr<SctpChannel>> all;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    state = SctpState::closed;
    for (auto& [sid, ch] : channels) all.push_back(ch);
    all.insert(all.end(), unnumbered.begin(), unnumbered.end());
    channels.clear();
    unnumbered.clear();
    queue.clear();
  }
  if (sock) {
    // An abort tells the peer at once; a graceful shutdown would wait for
    // acknowledgements that may never come.
    linger l{1, 0};
    setOption(sock, SOL_SOCKET, SO_LINGER, l);
    usrsctp_set_upcall(sock, nullptr, nullptr);
    usrsctp_close(sock);
    sock = nullptr;
  }
  outputGate.close();
  if (std::exchange(ticking, false)) TimerTicker::get().removeUser();
  usrsctp_deregister_address(reinterpret_cast<void*>(id));
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.map.erase(id);
  }
  for (auto& ch : all) ch->closedNow();
}

std::optional<std::uint16_t> SctpTransport::Impl::allocateSid() {
  for (std::uint32_t sid = peer.dtlsClient ? 0 : 1; sid < streamCount; sid += 2) {
    if (!channels.contains(static_cast<std::uint16_t>(sid))) return static_cast<std::uint16_t>(sid);
  }
  return std::nullopt;
}

base::Result<void> SctpTransport::Impl::enqueue(const std::shared_ptr<SctpChannel>& ch, bool binary,
                                                std::span<const std::uint8_t> bytes) {
  if (ch->readyState() != ReadyState::open) return base::fail("data channel is not open");
  if (peer.remoteMaxMessageSize != 0 && bytes.size() > peer.remoteMaxMessageSize) {
    return base::fail("message is larger than the peer accepts");
  }
  const auto init = ch->init();
  Outgoing o;
  o.channel = ch;
  o.sid = ch->sid();
  o.ppid = static_cast<std::uint32_t>(dcep::ppidFor(binary, bytes.size()));
  o.unordered = !init.ordered;
  if (init.maxRetransmits) {
    o.prPolicy = SCTP_PR_SCTP_RTX;
    o.prValue = *init.maxRetransmits;
  } else if (init.maxPacketLifeTime) {
    o.prPolicy = SCTP_PR_SCTP_TTL;
    o.prValue = static_cast<std::uint32_t>(init.maxPacketLifeTime->count());
  }
  const auto wire = dcep::wirePayload(bytes);
  o.bytes.assign(reinterpret_cast<const char*>(wire.data()), wire.size());
  o.counted = bytes.size();
  {
    std::lock_guard lock(mu);
    if (closed) return base::fail("data channel is not open");
    ch->added(o.counted);
    queue.push_back(std::move(o));
  }
  scheduleService();
  return {};
}

void SctpTransport::Impl::enqueueControl(std::uint16_t sid, std::vector<std::uint8_t> payload) {
  Outgoing o;
  o.sid = sid;
  o.ppid = static_cast<std::uint32_t>(dcep::Ppid::dcep);
  o.bytes.assign(payload.begin(), payload.end());
  {
    std::lock_guard lock(mu);
    if (closed) return;
    queue.push_back(std::move(o));
  }
  scheduleService();
}

void SctpTransport::Impl::closeChannel(const std::shared_ptr<SctpChannel>& ch) {
  if (!ch->beginClosing()) return;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (!ch->id()) {  // never announced: nothing to tell the peer
      std::erase(unnumbered, ch);
      post([ch](Impl&) { ch->closedNow(); });
      return;
    }
    // Reset the stream after what is already queued for it.
    Outgoing o;
    o.kind = Outgoing::Kind::reset;
    o.channel = ch;
    o.sid = ch->sid();
    queue.push_back(std::move(o));
  }
  scheduleService();
}

SctpTransport::SctpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SctpTransport::~SctpTransport() { close(); }

base::Result<std::unique_ptr<SctpTransport>> SctpTransport::create(SctpOptions options,
                                                                  std::shared_ptr<TaskThread> thread) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->thread = std::move(thread);
  // usrsctp is only called on the task thread.
  base::Result<void> r = base::fail("transport thread stopped");
  if (!runOn(*impl->thread, [&] { r = impl->open(); })) return base::fail("transport thread stopped");
  if (!r) {
    SctpTransport failed(impl);  // releases the socket
    return base::fail(r.error());
  }
  return std::unique_ptr<SctpTransport>(new SctpTransport(std::move(impl)));
}

void SctpTransport::start(const SctpPeer& peer) {
  impl_->post([peer](Impl& i) { i.start(peer); }, true);
}

void SctpTransport::receive(std::span<const std::uint8_t> packet) {
  if (impl_->thread->isCurrent()) {
    impl_->input(packet);
    return;
  }
  impl_->post([p = std::vector<std::uint8_t>(packet.begin(), packet.end())](Impl& i) { i.input(p); });
}

base::Result<std::shared_ptr<DataChannel>> SctpTransport::createChannel(std::string label, DataChannelInit init) {
  if (init.maxRetransmits && init.maxPacketLifeTime) {
    return base::fail("a channel has at most one of max-retransmits and max-packet-lifetime");
  }
  auto open = dcep::encodeOpen({.label = label, .init = init});
  if (!open) return base::fail(open.error());
  std::shared_ptr<SctpChannel> ch;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->state == SctpState::closed) return base::fail("connection is closed");
    if (!impl_->started) {
      ch = std::make_shared<SctpChannel>(impl_, std::move(label), std::move(init), std::nullopt,
                                         ReadyState::connecting);
      impl_->unnumbered.push_back(ch);
      return std::shared_ptr<DataChannel>(ch);
    }
    auto sid = impl_->allocateSid();
    if (!sid) return base::fail("no free data channel id");
    ch = std::make_shared<SctpChannel>(impl_, std::move(label), std::move(init), *sid, ReadyState::connecting);
    impl_->channels[*sid] = ch;
  }
  impl_->enqueueControl(ch->sid(), std::move(*open));
  return std::shared_ptr<DataChannel>(ch);
}

SctpState SctpTransport::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

void SctpTransport::close() {
  auto impl = impl_;
  // Once the thread has stopped nothing else calls usrsctp, so it is safe here.
  if (!runOn(*impl->thread, [&] { impl->shutdown(); })) impl->shutdown();
}

}  // namespace quillmar::rtc
