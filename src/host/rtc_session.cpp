// The session runner, second half: from an allowed request to a WebRTC
// session, then the session's control loop and its teardown.
#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/log.h"
#include "base/select.h"
#include "base/timer.h"
#include "host/displays.h"
#include "host/files.h"
#include "host/frames.h"
#include "host/relay.h"
#include "host/input.h"
#include "host/rooms.h"
#include "host/runner.h"
#include "host/service.h"
#include "host/teardown.h"
#include "host/video.h"
#include "host/version.h"
#include "host/worldwide.h"
#include "protocol/identifiers.h"
#include "rtc/candidate_filter.h"

namespace quillmar::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* filesLabel = "quillmar-files-v1";
constexpr const char* controlLabel = "marshbeacon-control-v1";
constexpr const char* framesLabel = "marshbeacon-frames-v1";

constexpr const char* videoStartFailed = "Direct video transport could not start. Restart Quillmar.";
constexpr const char* connectionStartFailed = "Direct connection could not start. Restart Quillmar.";
constexpr const char* worldwideRefused = "Worldwide access could not be authorized.";
constexpr const char* worldwideTimeout =
    "Worldwide connection timed out. Check both devices' internet connections and try again.";
constexpr const char* adapterTimeout =
    "Phone could not reach this Wi-Fi adapter. Check the selected address, private-network firewall access, and "
    "guest Wi-Fi isolation.";
constexpr const char* displaySwitchUnavailable = "Display switching is unavailable on this connection.";
constexpr const char* inputBlocked = "Windows blocked this control. Secure and elevated windows cannot be controlled.";

constexpr std::size_t controlQueueCapacity = 128;
constexpr std::size_t ackQueueCapacity = 4;
constexpr std::size_t congestedBytes = 64000;

std::string startingQuality(std::string_view q) { return q == "smooth" || q == "fast" ? std::string(q) : "saver"; }

int fastFPS() { return static_cast<int>(protocol::qualityPreset("fast").value_or(Preset{}).FPS); }

}  // namespace

// The controller's channels as they arrive; the small lock of the runner.
struct rtcChannelSlots {
  std::mutex mu;
  std::shared_ptr<rtc::DataChannel> control, frames;
  bool controlOpen = false, framesOpen = false;
  base::Chan<bool> ready{1};
  base::Chan<std::string> controlQueue{controlQueueCapacity};
};

// What the session's tasks share; it outlives the teardown steps that stop
// them.
struct rtcSessionTasks {
  qualityCell quality;
  streamCounters counters;
  base::Chan<std::uint32_t> acks{ackQueueCapacity};
  std::thread streaming;
  std::thread remembering;
  std::thread watching;  // a worldwide session's lease
  std::atomic<Clock::rep> lastActivity{0};
  std::unique_ptr<localDisplayStream> display;  // with display switching
};

namespace {

// The two waits of a session, their cases in this order.
enum channelWait : std::size_t { channelsReady, channelsEnded, channelsLate };
enum loopWait : std::size_t { loopEnded, loopTick, loopMessage, loopWoken };

// Files go to a worker of their own; control and frames into the slots, once
// each. The control channel's messages are queued for the loop, never handled
// on the transport's thread.
void acceptChannels(Service& svc, rtc::PeerConnection& pc, const std::weak_ptr<session>& weakSession,
                    const std::shared_ptr<rtcChannelSlots>& slots, const base::CancelFn& cancel) {
  pc.onDataChannel([&svc, slots, weakSession, cancel](std::shared_ptr<rtc::DataChannel> ch) {
    const auto label = ch->label();
    if (label == filesLabel) {
      auto se = weakSession.lock();
      if (!se || se->ctx->done() || !ch->ordered() || !ch->init().reliable() || se->files.load()) {
        ch->close();
        return;
      }
      auto files = fileChannel::start(svc, se, ch);
      std::shared_ptr<fileChannel> none;
      if (!se->files.compare_exchange_strong(none, files)) {
        files->close();
        ch->close();
      }
      return;
    }
    const bool isControl = label == controlLabel;
    if (!isControl && label != framesLabel) {
      ch->close();
      return;
    }
    {
      std::lock_guard lock(slots->mu);
      auto& slot = isControl ? slots->control : slots->frames;
      if (slot) {
        ch->close();
        return;
      }
      slot = ch;
    }
    std::weak_ptr<rtcChannelSlots> weakSlots = slots;
    ch->onOpen([weakSlots, isControl] {
      auto sl = weakSlots.lock();
      if (!sl) return;
      std::lock_guard lock(sl->mu);
      (isControl ? sl->controlOpen : sl->framesOpen) = true;
      if (sl->controlOpen && sl->framesOpen) (void)sl->ready.trySend(true);
    });
    ch->onClose([cancel] { cancel(); });
    if (!isControl) return;
    ch->onMessage([weakSlots, weakSession, cancel](rtc::Message m) {
      auto sl = weakSlots.lock();
      auto se = weakSession.lock();
      if (!sl || !se) return;
      if (m.binary || m.data.size() > protocol::maxControlMessageBytes) {
        base::logInfo("session", "control message binary or too long");
        cancel();
        return;
      }
      if (se->ctx->done()) return;
      if (!sl->controlQueue.trySend(std::move(m.data))) {
        base::logInfo("session", "control queue full");
        cancel();
      }
    });
  });
}

// A failed or closed connection ends the session; a dropped one (not
// worldwide) wakes the loop, which releases what the controller held.
void watchConnection(rtc::PeerConnection& pc, const std::weak_ptr<session>& weakSession,
                     const base::CancelFn& cancel) {
  pc.onConnectionStateChange([weakSession, cancel](rtc::ConnectionState st) {
    if (st == rtc::ConnectionState::failed || st == rtc::ConnectionState::closed) {
      base::logInfo("session", std::string("connection ") + rtc::toString(st));
      cancel();
      return;
    }
    if (st == rtc::ConnectionState::disconnected) {
      // The release waits for the input lock, so the session's loop does it.
      auto se = weakSession.lock();
      if (!se || se->worldwide) return;
      se->connectionDropped = true;
      (void)se->wake.trySend(true);
    }
  });
}

}  // namespace

// One WebRTC session from an allowed request to its end. Each step returns
// false when the session ends there, having said why (quillmar-host -v).
class rtcSessionRun {
 public:
  rtcSessionRun(Service& svc, const std::shared_ptr<easyPair>& room, const std::shared_ptr<host::pending>& request,
                const rtcOffer& offer, const std::string& account)
      : svc_(svc), cfg_(svc.cfg), room_(room), request_(request), offer_(offer), account_(account) {}

  void run() {
    if (lendRelays() && openPeer() && negotiate() && activateSession() && approve()) {
      startTasks();
      controlLoop();
    }
  }

 private:
  bool ended(std::string_view why) {
    base::logInfo("session", why);
    return false;
  }

  bool lendRelays();
  bool openPeer();
  bool negotiate();
  bool activateSession();
  bool approve();
  void startTasks();
  void controlLoop();
  // One decoded message; the reason when it ends the session.
  std::optional<std::string> handle(const protocol::DecodeResult& decoded);
  void controlInput(const Control& c);

  Service& svc_;
  const Config& cfg_;
  const std::shared_ptr<easyPair>& room_;
  const std::shared_ptr<host::pending>& request_;
  const rtcOffer& offer_;
  const std::string& account_;

  // What the session's tasks share outlives the teardown that stops them.
  const std::shared_ptr<rtcSessionTasks> tasks_ = std::make_shared<rtcSessionTasks>();
  // Runs before the room's own steps (O.10, O.11), which runEasyPair holds;
  // everything below is gone before it runs, its steps hold what they need.
  Teardown teardown_;

  std::optional<worldwideLease> lease_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  base::ContextPtr sctx_;
  base::CancelFn scancel_;
  std::function<void()> unlink_;
  std::shared_ptr<session> s_;
  std::shared_ptr<rtcChannelSlots> slots_ = std::make_shared<rtcChannelSlots>();
  std::shared_ptr<rtc::DataChannel> control_, frames_;
  std::shared_ptr<rtc::VideoSender> videoSender_;
  std::string videoStatus_;
  hardwareVideo* hardware_ = nullptr;
  std::string pcName_;
  // The video context ends the H.264 video; the JPEG stream follows it.
  base::ContextPtr vctx_;
  base::CancelFn vcancel_;
};

// E. A worldwide room needs the relay servers lent to the controller's
// account for this room.
bool rtcSessionRun::lendRelays() {
  if (!room_->worldwide) return true;
  auto got = worldwideAuthorization(*room_, room_->ctx, account_);
  if (!got) {
    (void)room_->publish({{"error", worldwideRefused}});
    return ended("worldwide relays not lent: " + got.error().text());
  }
  lease_ = std::move(*got);
  return true;
}

// F. The peer connection, the session's context and the session itself;
// G, H. what the connection's callbacks do.
bool rtcSessionRun::openPeer() {
  auto ip = base::parseIP(cfg_.IP);
  if (!ip) {
    svc_.easyError(room_.get(), connectionStartFailed);
    return ended("host address unreadable");
  }
  rtc::Settings settings;
  settings.localAddress = *ip;
  settings.loopbackCandidates = ip->isLoopback();
  settings.acceptRemote = rtc::sameNetworkFilter(*ip);
  settings.disconnectedTimeout = std::chrono::seconds(5);
  if (lease_) {
    settings.acceptRemote = [lan = svc_.lan()](const base::IPAddress& remote) { return worldwidePeer(remote, lan); };
    settings.iceServers = lease_->Servers;
    settings.extraCAFile = relayOptions().extraCAFile;  // a self-hosted service's TLS relays
    // Paths through relays across the internet stall for longer.
    settings.disconnectedTimeout = std::chrono::seconds(16);
  }
  settings.failedTimeout = std::chrono::seconds(10);
  settings.keepAliveInterval = std::chrono::seconds(2);
  auto made = cfg_.rtcNetwork ? cfg_.rtcNetwork(settings) : base::fail("no WebRTC transport configured");
  if (!made) {
    svc_.easyError(room_.get(), connectionStartFailed);
    return ended("peer connection not made: " + made.error().text());
  }
  pc_ = *made;
  teardown_.add([pc = pc_] { pc->close(); });  // O.9

  // A worldwide session lasts no longer than its lease as first lent.
  std::tie(sctx_, scancel_) =
      lease_ ? base::withDeadline(base::background(),
                                  Clock::now() + std::chrono::milliseconds(lease_->ExpiresAt - base::unixMillis()))
             : base::withCancel(base::background());
  teardown_.add([c = scancel_] { c(); });  // O.8
  // Until it is active the session also ends with its room.
  auto link = std::make_shared<std::atomic<std::uint64_t>>(room_->ctx->onDone([c = scancel_] { c(); }));
  unlink_ = [room = room_, link] {
    if (auto id = link->exchange(0)) room->ctx->removeCallback(id);
  };
  teardown_.add(unlink_);  // O.7

  s_ = std::make_shared<session>();
  s_->sharesScreen = !offer_.InputOnly;
  s_->worldwide = room_->worldwide;
  s_->name = request_->name;
  s_->ctx = sctx_;
  s_->cancel = scancel_;
  s_->closeFn = [pc = pc_] { pc->close(); };
  s_->account = account_;
  s_->savedID = room_->savedID;
  // The files channel's worker ends with the session; wait for it here.
  teardown_.add([s = s_] {
    if (auto files = s->files.load()) {
      files->close();
      files->join();
    }
  });

  acceptChannels(svc_, *pc_, s_, slots_, scancel_);
  watchConnection(*pc_, s_, scancel_);
  return true;
}

// I. Video: the H.264 track when the browser can play it and the desktop
// has an encoder; otherwise the status says why not. J. The answer, then the
// controller's channels.
bool rtcSessionRun::negotiate() {
  if (auto r = pc_->setRemoteDescription(rtc::SdpType::offer, offer_.SDP.sdp); !r)
    return ended("offer refused: " + r.error().text());
  hardware_ = dynamic_cast<hardwareVideo*>(cfg_.Desktop.get());
  const bool videoSwitch = offer_.VideoSwitch && !s_->worldwide;
  if (s_->sharesScreen) {
    if (!offer_.Video || (videoSwitch && !pc_->hasH264Offer())) {
      videoStatus_ = "browser_codec";
    } else if (hardware_ && hardware_->HardwareVideoAvailable()) {
      auto track = pc_->addH264Track(rtc::VideoTrackInit{});
      if (track) {
        videoSender_ = std::move(*track);
      } else {
        videoStatus_ = "browser_codec";
      }
    } else {
      videoStatus_ = "component_missing";
    }
  }

  if (auto r = pc_->createAnswer(); !r) return ended("answer not made: " + r.error().text());
  // A track the answer found no video line for has no sender.
  if (videoSender_ && !videoSender_->bound()) {
    videoSender_.reset();
    videoStatus_ = "browser_codec";
  }
  auto [gctx, gcancel] = base::withTimeout(sctx_, cfg_.timings.gathering);
  auto gathered = pc_->waitGatheringComplete(gctx);
  gcancel();
  if (!gathered) return ended("candidates not gathered: " + gathered.error().text());
  auto local = pc_->localDescription();
  if (!local) return ended("no local description");
  if (!room_->publish({{"sdp", {{"type", "answer"}, {"sdp", *local}}}, {"worldwide", room_->worldwide}}))
    return ended("answer not published");

  std::optional<bool> readySignal;
  switch (base::select({base::recvCase(slots_->ready, readySignal), base::doneCase(sctx_),
                        base::deadlineCase(Clock::now() + cfg_.timings.channels)})) {
    case channelsReady: break;
    case channelsEnded: return ended("ended while waiting for the channels");
    default:
      svc_.easyError(room_.get(), room_->worldwide ? worldwideTimeout : adapterTimeout);
      return ended("channels did not open in time");
  }
  {
    std::lock_guard lock(slots_->mu);
    control_ = slots_->control;
    frames_ = slots_->frames;
  }
  s_->transmit = [control = control_](int kind, const nlohmann::json& value) -> base::Result<void> {
    if (kind != textMessage) return base::fail("text protocol required");
    // Controller text may carry broken UTF-8; it goes out repaired rather
    // than failing the send.
    const auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (control->bufferedAmount() > congestedBytes) return base::fail("control channel congested");
    return control->sendText(text);
  };
  return true;
}

// K. Activation. A rejoin approved without asking needs its saved record to
// be there still, unchanged in what it vouches for.
bool rtcSessionRun::activateSession() {
  if (room_->trusted && request_->canTrust) {
    std::lock_guard saved(svc_.rememberedMu);
    const bool vouched = std::any_of(svc_.remembered.begin(), svc_.remembered.end(), [&](const rememberedPC& r) {
      return r.ID == room_->savedID && r.Account == account_ && r.Controller == offer_.Controller && r.Trusted &&
             (!room_->worldwide || r.Worldwide);
    });
    s_->trustedRejoin = true;
    if (!vouched) return ended("saved record no longer vouches for the rejoin");
    if (!svc_.activate(request_, s_, true)) return ended("not activated");
  } else if (!svc_.activate(request_, s_, true)) {
    return ended("not activated");
  }
  unlink_();
  room_->remove();
  svc_.clearRoom(room_.get());
  teardown_.add([svc = &svc_, s = s_] { svc->cleanup(s); });  // O.6
  return true;
}

// L. Approval, with what the controller may use: video, one monitor at a time.
bool rtcSessionRun::approve() {
  auto device = cfg_.Desktop->Info();
  if (!device) return ended("desktop information unavailable: " + device.error().text());
  auto& quality = tasks_->quality;
  quality.store(startingQuality(offer_.Quality));
  nlohmann::json fields = {
      {"transport", "webrtc"},
      {"worldwide", s_->worldwide},
      {"host_version", productVersion},
      {"hardware_video", videoSender_ != nullptr},
      {"video_status", videoStatus_},
      {"quality", quality.load()},
      {"fps_limit", s_->sharesScreen ? fastFPS() : 0},
      {"screen_sharing", s_->sharesScreen},
  };
  // A controller that asked for video but gets none (no encoder here) is
  // shown JPEG frames from the start, so it can switch between them like
  // one that never asked.
  auto* switching = dynamic_cast<displaySwitchDesktop*>(cfg_.Desktop.get());
  if (s_->sharesScreen && !s_->worldwide && switching) {
    if ((!offer_.Video || !videoSender_) && offer_.DisplaySwitch) {
      fields["display_switch"] = true;
      tasks_->display = std::make_unique<localDisplayStream>(*switching, false);
    } else if (offer_.Video && offer_.VideoSwitch && videoSender_ && videoSender_->bound() &&
               dynamic_cast<displayHardwareVideo*>(cfg_.Desktop.get())) {
      fields["h264_display_switch"] = true;
      tasks_->display = std::make_unique<localDisplayStream>(*switching, true);
    }
  }
  pcName_ = device->Name;
  if (auto r = svc_.sendApproval(*s_, std::move(fields), std::move(*device)); !r)
    return ended("approval not sent: " + r.error().text());
  return true;
}

// M. Background tasks: the worldwide lease's watch, saving a trusted
// controller, the screen stream.
void rtcSessionRun::startTasks() {
  const auto& s = s_;
  const auto& tasks = tasks_;
  if (s->worldwide) {
    tasks->watching = std::thread([svc = &svc_, room = room_, s] {
      watchWorldwide(*svc, *room, *s);
      releaseRelayHandles();
    });
    teardown_.add([s, tasks] {  // O.5
      s->cancel();
      tasks->watching.join();
    });
  }
  bool trust;
  {
    std::lock_guard lock(svc_.mu);
    trust = request_->trust;
  }
  if (trust && !account_.empty() && offer_.AccountGrant) {
    tasks->remembering = std::thread([svc = &svc_, s, grant = *offer_.AccountGrant, name = pcName_,
                                      controller = offer_.Controller, replaces = room_->savedID] {
      svc->remember(s, grant.payload, grant.signature, name, controller, replaces);
      releaseRelayHandles();
    });
    teardown_.add([s, tasks] {  // O.4
      s->cancel();
      tasks->remembering.join();
    });
  }
  tasks->lastActivity = Clock::now().time_since_epoch().count();
  std::tie(vctx_, vcancel_) = base::withCancel(sctx_);
  teardown_.add([c = vcancel_] { c(); });  // O.3
  if (s->sharesScreen) {
    tasks->streaming = std::thread([svc = &svc_, s, frames = frames_, tasks, videoSender = videoSender_,
                                    hardware = hardware_, pc = pc_, vctx = vctx_] {
      if (videoSender && hardware) {
        rtcVideo(*svc, vctx, s, *hardware, tasks->display.get(), *videoSender, tasks->quality,
                 [pc] { return pc->bandwidthEstimate(); }, tasks->counters);
      }
      rtcFrames(*svc, s, frames, tasks->quality, tasks->acks, tasks->counters, tasks->display.get());
    });
  }
  teardown_.add([s, pc = pc_, tasks] {  // O.2
    s->cancel();
    pc->close();
    if (tasks->streaming.joinable()) tasks->streaming.join();
  });
}

// N. The control loop: messages in order, a tick for the silence check, and
// the work callbacks hand over. Its deadline is its own; nothing to stop.
void rtcSessionRun::controlLoop() {
  auto windowStart = Clock::now();
  int windowCount = 0;
  auto nextTick = Clock::now() + cfg_.timings.tick;
  for (;;) {
    std::optional<std::string> message;
    std::optional<bool> woken;
    switch (base::select({base::doneCase(sctx_), base::deadlineCase(nextTick),
                          base::recvCase(slots_->controlQueue, message), base::recvCase(s_->wake, woken)})) {
      case loopEnded: {
        ended("session over");
        return;
      }
      case loopWoken: {
        doWokenWork(svc_, s_);
        continue;
      }
      case loopTick: {
        nextTick += cfg_.timings.tick;
        const auto idle = Clock::now() - Clock::time_point(Clock::duration(tasks_->lastActivity.load()));
        if (idle > cfg_.timings.idle) {
          ended("controller silent too long");
          return;
        }
        continue;
      }
      default: break;  // loopMessage
    }
    const auto now = Clock::now();
    if (now - windowStart >= std::chrono::seconds(1)) {
      windowStart = now;
      windowCount = 0;
    }
    if (++windowCount > controlRateLimit) {
      ended("controller over the message rate");
      return;
    }
    tasks_->lastActivity = now.time_since_epoch().count();
    if (auto why = handle(protocol::DecodeControl(*message))) {
      ended(*why);
      return;
    }
  }
}

std::optional<std::string> rtcSessionRun::handle(const protocol::DecodeResult& decoded) {
  using Kind = protocol::ControlKind;
  if (!decoded.ok()) {
    base::logDebug("session", "control message refused: " + decoded.error->text());
    (void)svc_.send(*s_, textMessage, {{"type", "error"}, {"message", unsupportedMessage}});
    return std::nullopt;
  }
  const Control& c = decoded.control;
  localDisplayStream* const display = tasks_->display.get();
  switch (decoded.kind) {
    case Kind::ping:
      if (auto r = svc_.send(*s_, textMessage,
                             {{"type", "pong"}, {"stream", tasks_->counters.report(tasks_->quality.load())}});
          !r)
        return "pong not sent: " + r.error().text();
      return std::nullopt;
    case Kind::quality: tasks_->quality.store(startingQuality(c.Preset)); return std::nullopt;
    case Kind::frameAck: (void)tasks_->acks.trySend(c.FrameID); return std::nullopt;
    case Kind::disconnect: return "controller disconnected";
    case Kind::clipboardGet:
    case Kind::clipboardSet: svc_.clipboard(s_, c); return std::nullopt;
    case Kind::jpegFallback: vcancel_(); return std::nullopt;
    case Kind::displayInventory:
      if (auto r = refreshDisplays(svc_, *s_); !r) return "display list not sent: " + r.error().text();
      return std::nullopt;
    case Kind::move:
    case Kind::pointer:
    case Kind::click:
    case Kind::button:
    case Kind::scroll:
    case Kind::key:
    case Kind::text:
    case Kind::shortcut:
    case Kind::inputHeld: controlInput(c); return std::nullopt;
    case Kind::none: return std::nullopt;  // the decoder refuses it
    case Kind::displaySelect:
    case Kind::displayFrameAck:
    case Kind::displayVideoAck: break;
  }
  if (!display) {
    (void)svc_.send(*s_, textMessage, {{"type", "error"}, {"message", displaySwitchUnavailable}});
  } else if (decoded.kind == Kind::displaySelect) {
    // A switch while the connection is down would be answered into the void.
    if (pc_->connectionState() == rtc::ConnectionState::connected) {
      if (auto r = selectLocalDisplay(svc_, *s_, *display, c.DisplayID); !r)
        return "display selection not answered: " + r.error().text();
    }
  } else if (decoded.kind == Kind::displayFrameAck) {
    acknowledge(*display, *s_, c.DisplayGeneration);
  } else if (display->videoSwitch && svc_.isActive(*s_) && c.RTPTimestamp) {
    acknowledgeVideo(*display, *s_, c.DisplayGeneration, *c.RTPTimestamp);
  }
  return std::nullopt;
}

// Pointer, keys, text and the input lease.
void rtcSessionRun::controlInput(const Control& c) {
  bool refused = false;
  {
    std::lock_guard lock(svc_.input);
    refused = svc_.isActive(*s_) &&
              (s_->worldwide || isButtonRelease(c) || pc_->connectionState() == rtc::ConnectionState::connected) &&
              !controlLocalInput(svc_, s_, tasks_->display.get(), c);
  }
  // Told outside the input lock: a controller that reads slowly must not
  // hold up End, which takes it.
  if (refused) (void)svc_.send(*s_, textMessage, {{"type", "error"}, {"message", inputBlocked}});
}

void Service::runRTCSession(const std::shared_ptr<easyPair>& room, const std::shared_ptr<host::pending>& request,
                            const rtcOffer& offer, const std::string& account) {
  rtcSessionRun(*this, room, request, offer, account).run();
}

}  // namespace quillmar::host
