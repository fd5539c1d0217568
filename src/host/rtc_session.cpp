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

// The controller's channels as they arrive; the small lock of the runner.
struct channelSlots {
  std::mutex mu;
  std::shared_ptr<rtc::DataChannel> control, frames;
  bool controlOpen = false, framesOpen = false;
  base::Chan<bool> ready{1};
  base::Chan<std::string> controlQueue{controlQueueCapacity};
};

std::string startingQuality(std::string_view q) { return q == "smooth" || q == "fast" ? std::string(q) : "saver"; }

int fastFPS() { return static_cast<int>(protocol::qualityPreset("fast").value_or(Preset{}).FPS); }

// What the session's tasks share; it outlives the teardown steps that stop
// them.
struct sessionTasks {
  qualityCell quality;
  streamCounters counters;
  base::Chan<std::uint32_t> acks{ackQueueCapacity};
  std::thread streaming;
  std::thread remembering;
  std::thread watching;  // a worldwide session's lease
  std::atomic<Clock::rep> lastActivity{0};
  std::unique_ptr<localDisplayStream> display;  // with display switching
};

}  // namespace

void Service::runRTCSession(const std::shared_ptr<easyPair>& room, const std::shared_ptr<host::pending>& request,
                            const rtcOffer& offer, const std::string& account) {
  auto tasks = std::make_shared<sessionTasks>();
  // Every way out says why, for quillmar-host -v.
  auto ended = [](std::string_view why) { base::logInfo("session", why); };
  // Runs before the room's own steps (O.10, O.11), which runEasyPair holds.
  Teardown teardown;

  // E. A worldwide room needs the relay servers lent to the controller's
  // account for this room.
  std::optional<worldwideLease> lease;
  if (room->worldwide) {
    auto got = worldwideAuthorization(*room, room->ctx, account);
    if (!got) {
      (void)room->publish({{"error", worldwideRefused}});
      return ended("worldwide relays not lent: " + got.error().text());
    }
    lease = std::move(*got);
  }

  // F. The peer connection.
  auto ip = base::parseIP(cfg.IP);
  if (!ip) {
    easyError(room.get(), connectionStartFailed);
    return ended("host address unreadable");
  }
  rtc::Settings settings;
  settings.localAddress = *ip;
  settings.loopbackCandidates = ip->isLoopback();
  settings.acceptRemote = rtc::sameNetworkFilter(*ip);
  settings.disconnectedTimeout = std::chrono::seconds(5);
  if (lease) {
    settings.acceptRemote = [lan = lan()](const base::IPAddress& remote) { return worldwidePeer(remote, lan); };
    settings.iceServers = lease->Servers;
    settings.extraCAFile = relayOptions().extraCAFile;  // a self-hosted service's TLS relays
    // Paths through relays across the internet stall for longer.
    settings.disconnectedTimeout = std::chrono::seconds(16);
  }
  settings.failedTimeout = std::chrono::seconds(10);
  settings.keepAliveInterval = std::chrono::seconds(2);
  auto made = cfg.rtcNetwork ? cfg.rtcNetwork(settings) : base::fail("no WebRTC transport configured");
  if (!made) {
    easyError(room.get(), connectionStartFailed);
    return ended("peer connection not made: " + made.error().text());
  }
  const std::shared_ptr<rtc::PeerConnection> pc = *made;
  teardown.add([pc] { pc->close(); });  // O.9

  // A worldwide session lasts no longer than its lease as first lent.
  auto [sctx, scancel] =
      lease ? base::withDeadline(base::background(),
                                 Clock::now() + std::chrono::milliseconds(lease->ExpiresAt - base::unixMillis()))
            : base::withCancel(base::background());
  teardown.add([scancel] { scancel(); });  // O.8
  // Until it is active the session also ends with its room.
  auto link = std::make_shared<std::atomic<std::uint64_t>>(room->ctx->onDone([c = scancel] { c(); }));
  auto unlink = [room, link] {
    if (auto id = link->exchange(0)) room->ctx->removeCallback(id);
  };
  teardown.add(unlink);  // O.7

  auto s = std::make_shared<session>();
  s->sharesScreen = !offer.InputOnly;
  s->worldwide = room->worldwide;
  s->name = request->name;
  s->ctx = sctx;
  s->cancel = scancel;
  s->closeFn = [pc] { pc->close(); };
  s->account = account;
  s->savedID = room->savedID;
  auto slots = std::make_shared<channelSlots>();
  // The files channel's worker ends with the session; wait for it here.
  teardown.add([s] {
    if (auto files = s->files.load()) {
      files->close();
      files->join();
    }
  });

  // G. The controller's data channels.
  std::weak_ptr<session> weakSession = s;
  pc->onDataChannel([this, slots, weakSession, cancel = scancel](std::shared_ptr<rtc::DataChannel> ch) {
    const auto label = ch->label();
    if (label == filesLabel) {
      auto se = weakSession.lock();
      if (!se || se->ctx->done() || !ch->ordered() || !ch->init().reliable() || se->files.load()) {
        ch->close();
        return;
      }
      auto files = fileChannel::start(*this, se, ch);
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
    std::weak_ptr<channelSlots> weakSlots = slots;
    ch->onOpen([weakSlots, isControl] {
      auto sl = weakSlots.lock();
      if (!sl) return;
      std::lock_guard lock(sl->mu);
      (isControl ? sl->controlOpen : sl->framesOpen) = true;
      if (sl->controlOpen && sl->framesOpen) (void)sl->ready.trySend(true);
    });
    ch->onClose([cancel] { cancel(); });
    if (isControl) {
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
    }
  });

  // H. Connection state.
  pc->onConnectionStateChange([this, weakSession, cancel = scancel](rtc::ConnectionState st) {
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

  // I. Video negotiation: the H.264 track when the browser can play it and
  // the desktop has an encoder; otherwise the status says why not.
  if (auto r = pc->setRemoteDescription(rtc::SdpType::offer, offer.SDP.sdp); !r)
    return ended("offer refused: " + r.error().text());
  std::string videoStatus;
  std::shared_ptr<rtc::VideoSender> videoSender;
  auto* hardware = dynamic_cast<hardwareVideo*>(cfg.Desktop.get());
  const bool videoSwitch = offer.VideoSwitch && !s->worldwide;
  if (s->sharesScreen) {
    if (!offer.Video || (videoSwitch && !pc->hasH264Offer())) {
      videoStatus = "browser_codec";
    } else if (hardware && hardware->HardwareVideoAvailable()) {
      auto track = pc->addH264Track(rtc::VideoTrackInit{});
      if (track) {
        videoSender = std::move(*track);
      } else {
        videoStatus = "browser_codec";
      }
    } else {
      videoStatus = "component_missing";
    }
  }

  // J. Answer, then wait for the controller's channels.
  if (auto r = pc->createAnswer(); !r) return ended("answer not made: " + r.error().text());
  // A track the answer found no video line for has no sender.
  if (videoSender && !videoSender->bound()) {
    videoSender.reset();
    videoStatus = "browser_codec";
  }
  auto [gctx, gcancel] = base::withTimeout(sctx, cfg.timings.gathering);
  auto gathered = pc->waitGatheringComplete(gctx);
  gcancel();
  if (!gathered) return ended("candidates not gathered: " + gathered.error().text());
  auto local = pc->localDescription();
  if (!local) return ended("no local description");
  if (!room->publish({{"sdp", {{"type", "answer"}, {"sdp", *local}}}, {"worldwide", room->worldwide}}))
    return ended("answer not published");

  std::optional<bool> readySignal;
  auto which = base::select({base::recvCase(slots->ready, readySignal), base::doneCase(sctx),
                             base::deadlineCase(Clock::now() + cfg.timings.channels)});
  if (which == 1) return ended("ended while waiting for the channels");
  if (which == 2) {
    easyError(room.get(), room->worldwide ? worldwideTimeout : adapterTimeout);
    return ended("channels did not open in time");
  }
  std::shared_ptr<rtc::DataChannel> control, frames;
  {
    std::lock_guard lock(slots->mu);
    control = slots->control;
    frames = slots->frames;
  }
  s->transmit = [control](int kind, const nlohmann::json& value) -> base::Result<void> {
    if (kind != textMessage) return base::fail("text protocol required");
    // Controller text may carry broken UTF-8; it goes out repaired rather
    // than failing the send.
    const auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (control->bufferedAmount() > congestedBytes) return base::fail("control channel congested");
    return control->sendText(text);
  };

  // K. Activation. A rejoin approved without asking needs its saved record
  // to be there still, unchanged in what it vouches for.
  if (room->trusted && request->canTrust) {
    std::lock_guard saved(rememberedMu);
    const bool vouched = std::any_of(remembered.begin(), remembered.end(), [&](const rememberedPC& r) {
      return r.ID == room->savedID && r.Account == account && r.Controller == offer.Controller && r.Trusted &&
             (!room->worldwide || r.Worldwide);
    });
    s->trustedRejoin = true;
    if (!vouched) return ended("saved record no longer vouches for the rejoin");
    if (!activate(request, s, true)) return ended("not activated");
  } else if (!activate(request, s, true)) {
    return ended("not activated");
  }
  unlink();
  room->remove();
  clearRoom(room.get());
  teardown.add([this, s] { cleanup(s); });  // O.6

  // L. Approval.
  auto device = cfg.Desktop->Info();
  if (!device) return ended("desktop information unavailable: " + device.error().text());
  auto& quality = tasks->quality;
  quality.store(startingQuality(offer.Quality));
  nlohmann::json fields = {
      {"transport", "webrtc"},
      {"worldwide", s->worldwide},
      {"host_version", productVersion},
      {"hardware_video", videoSender != nullptr},
      {"video_status", videoStatus},
      {"quality", quality.load()},
      {"fps_limit", s->sharesScreen ? fastFPS() : 0},
      {"screen_sharing", s->sharesScreen},
  };
  // One monitor at a time, when the controller can show that and this PC
  // can capture one. A controller that asked for video but gets none (no
  // encoder here) is shown JPEG frames from the start, so it can switch
  // between them like one that never asked.
  auto* switching = dynamic_cast<displaySwitchDesktop*>(cfg.Desktop.get());
  if (s->sharesScreen && !s->worldwide && switching) {
    if ((!offer.Video || !videoSender) && offer.DisplaySwitch) {
      fields["display_switch"] = true;
      tasks->display = std::make_unique<localDisplayStream>(*switching, false);
    } else if (offer.Video && offer.VideoSwitch && videoSender && videoSender->bound() &&
               dynamic_cast<displayHardwareVideo*>(cfg.Desktop.get())) {
      fields["h264_display_switch"] = true;
      tasks->display = std::make_unique<localDisplayStream>(*switching, true);
    }
  }
  localDisplayStream* const display = tasks->display.get();
  const std::string pcName = device->Name;
  if (auto r = sendApproval(*s, std::move(fields), std::move(*device)); !r)
    return ended("approval not sent: " + r.error().text());

  // M. Background tasks.
  if (s->worldwide) {
    tasks->watching = std::thread([this, room, s] {
      watchWorldwide(*this, *room, *s);
      releaseRelayHandles();
    });
    teardown.add([s, tasks] {  // O.5
      s->cancel();
      tasks->watching.join();
    });
  }
  bool trust;
  {
    std::lock_guard lock(mu);
    trust = request->trust;
  }
  if (trust && !account.empty() && offer.AccountGrant) {
    tasks->remembering = std::thread([this, s, grant = *offer.AccountGrant, name = pcName,
                                      controller = offer.Controller, replaces = room->savedID] {
      remember(s, grant.payload, grant.signature, name, controller, replaces);
      releaseRelayHandles();
    });
    teardown.add([s, tasks] {  // O.4
      s->cancel();
      tasks->remembering.join();
    });
  }
  auto& counters = tasks->counters;
  auto& acks = tasks->acks;
  auto& lastActivity = tasks->lastActivity;
  lastActivity = Clock::now().time_since_epoch().count();
  // The video context ends the H.264 video; the JPEG stream follows it (or
  // runs from the start without a track).
  auto [vctx, vcancel] = base::withCancel(sctx);
  teardown.add([vcancel] { vcancel(); });  // O.3
  if (s->sharesScreen) {
    tasks->streaming = std::thread([this, s, frames, tasks, videoSender, hardware, pc, vctx = vctx] {
      if (videoSender && hardware) {
        rtcVideo(*this, vctx, s, *hardware, tasks->display.get(), *videoSender, tasks->quality,
                 [pc] { return pc->bandwidthEstimate(); }, tasks->counters);
      }
      rtcFrames(*this, s, frames, tasks->quality, tasks->acks, tasks->counters, tasks->display.get());
    });
  }
  teardown.add([s, pc, tasks] {  // O.2
    s->cancel();
    pc->close();
    if (tasks->streaming.joinable()) tasks->streaming.join();
  });
  // The 5-second ticker is the control loop's own deadline; nothing to stop.

  // N. The control loop.
  auto windowStart = Clock::now();
  int windowCount = 0;
  auto nextTick = Clock::now() + cfg.timings.tick;
  for (;;) {
    std::optional<std::string> message;
    std::optional<bool> woken;
    auto got = base::select({base::doneCase(sctx), base::deadlineCase(nextTick),
                             base::recvCase(slots->controlQueue, message), base::recvCase(s->wake, woken)});
    if (got == 0) return ended("session over");
    if (got == 3) {
      doWokenWork(*this, s);
      continue;
    }
    if (got == 1) {
      nextTick += cfg.timings.tick;
      const auto idle = Clock::now() - Clock::time_point(Clock::duration(lastActivity.load()));
      if (idle > cfg.timings.idle) return ended("controller silent too long");
      continue;
    }
    const auto now = Clock::now();
    if (now - windowStart >= std::chrono::seconds(1)) {
      windowStart = now;
      windowCount = 0;
    }
    if (++windowCount > controlRateLimit) return ended("controller over the message rate");
    lastActivity = now.time_since_epoch().count();

    auto decoded = protocol::DecodeControl(*message);
    if (!decoded.ok()) {
      base::logDebug("session", "control message refused: " + decoded.error->text());
      (void)send(*s, textMessage, {{"type", "error"}, {"message", unsupportedMessage}});
      continue;
    }
    const Control& c = decoded.control;
    if (c.Type == "ping") {
      if (auto r = send(*s, textMessage, {{"type", "pong"}, {"stream", counters.report(quality.load())}}); !r)
        return ended("pong not sent: " + r.error().text());
    } else if (c.Type == "quality") {
      quality.store(startingQuality(c.Preset));
    } else if (c.Type == "frame_ack") {
      (void)acks.trySend(c.FrameID);
    } else if (c.Type == "disconnect") {
      return ended("controller disconnected");
    } else if (c.Type == "clipboard_get" || c.Type == "clipboard_set") {
      clipboard(s, c);
    } else if (c.Type == "jpeg_fallback") {
      vcancel();
    } else if (c.Type == "display_inventory") {
      if (auto r = refreshDisplays(*this, *s); !r) return ended("display list not sent: " + r.error().text());
    } else if (c.Type == "display_select" || c.Type == "display_frame_ack" || c.Type == "display_video_ack") {
      if (!display) {
        (void)send(*s, textMessage, {{"type", "error"}, {"message", displaySwitchUnavailable}});
      } else if (c.Type == "display_select") {
        // A switch while the connection is down would be answered into the void.
        if (pc->connectionState() == rtc::ConnectionState::connected) {
          if (auto r = selectLocalDisplay(*this, *s, *display, c.DisplayID); !r)
            return ended("display selection not answered: " + r.error().text());
        }
      } else if (c.Type == "display_frame_ack") {
        acknowledge(*display, *s, c.DisplayGeneration);
      } else if (display->videoSwitch && isActive(*s) && c.RTPTimestamp) {
        acknowledgeVideo(*display, *s, c.DisplayGeneration, *c.RTPTimestamp);
      }
    } else {
      bool refused = false;
      {
        std::lock_guard lock(input);
        refused = isActive(*s) &&
                  (s->worldwide || isButtonRelease(c) || pc->connectionState() == rtc::ConnectionState::connected) &&
                  !controlLocalInput(*this, s, display, c);
      }
      // Told outside the input lock: a controller that reads slowly must not
      // hold up End, which takes it.
      if (refused) (void)send(*s, textMessage, {{"type", "error"}, {"message", inputBlocked}});
    }
  }
}

}  // namespace quillmar::host
