// Input latency on the host: from a control message arriving on the session's
// control channel to the X event that a client of the X server sees. The
// host's service runs in this process against the real connection service,
// with the controller's WebRTC side played by in-memory peers that deliver a
// message inside the sender's own call, so the clock starts on arrival. The
// desktop is the real X11 adapter on a private 1920x1080 Xvfb; a full-screen
// window of this program records when each event reaches it.
//
//   input_latency_bench [--samples N]
//
// Two rows per message kind: a session that shares the screen (the stream
// captures and sends while input arrives, as in use) and one for input only.
// Each splits into the host's own part (arrival to the desktop's Control
// call) and the X part (from that call to the window's event: the XTest
// requests, the server and delivery). A last row per
// session is the X server alone: the same pointer move from a plain client,
// the floor under every other row. Prints figures; fails only when the
// set-up does.

// The host's headers before Xlib's, whose Status macro would rename a type.
#include "host/service.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/desktop.h"
#include "platform/linux/xvfb.h"
#include "support/fake_rtc.h"
#include "support/paths.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmar;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int width = 1920, height = 1080;
constexpr auto eventLimit = std::chrono::seconds(1);
// Below the host's 200 messages a second, with the frame acknowledgements.
constexpr auto pace = std::chrono::milliseconds(8);

// The X11 desktop with the capabilities a session uses, noting when the
// first input call after reset() starts; a message is one call.
class TimedDesktop final : public host::Desktop,
                           public host::clipboardDesktop,
                           public host::displaySwitchDesktop,
                           public host::displayInventoryProvider,
                           public host::changeAwareDesktop {
 public:
  explicit TimedDesktop(const std::string& display) : x_(std::make_shared<platform::LinuxDesktop>(display)) {}

  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& message) override {
    note();
    return x_->Control(ctx, message);
  }
  base::Result<void> PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                     const host::Control& message) override {
    note();
    return x_->PointerInBounds(ctx, bounds, message);
  }
  base::Result<host::Bytes> Frame(const base::ContextPtr& ctx, const host::Preset& preset) override {
    return x_->Frame(ctx, preset);
  }
  base::Result<host::Device> Info() override { return x_->Info(); }
  void Release() override { x_->Release(); }
  base::Result<std::string> ClipboardText() override { return x_->ClipboardText(); }
  base::Result<void> SetClipboardText(const std::string& text) override { return x_->SetClipboardText(text); }
  std::optional<host::Rect> DisplayBounds(uintptr_t handle) override { return x_->DisplayBounds(handle); }
  base::Result<host::Bytes> FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                          const host::Rect& bounds) override {
    return x_->FrameInBounds(ctx, preset, bounds);
  }
  std::vector<host::Display> DisplayInventory() override { return x_->DisplayInventory(); }
  base::Result<host::stampedFrame> FrameIfChanged(const base::ContextPtr& ctx, const host::Preset& preset,
                                                  const std::optional<host::Rect>& bounds,
                                                  std::optional<std::uint64_t> since) override {
    return x_->FrameIfChanged(ctx, preset, bounds, since);
  }

  void reset() {
    std::lock_guard lock(mu_);
    called_.reset();
  }
  std::optional<Clock::time_point> called() {
    std::lock_guard lock(mu_);
    return called_;
  }

 private:
  void note() {
    std::lock_guard lock(mu_);
    if (!called_) called_ = Clock::now();
  }

  std::shared_ptr<platform::LinuxDesktop> x_;
  std::mutex mu_;
  std::optional<Clock::time_point> called_;
};

// A full-screen window that notes when each kind of event arrives.
class EventWatcher {
 public:
  explicit EventWatcher(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~EventWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Forgets what came before: the next event of `type` is the one awaited.
  void expect(int type) {
    std::lock_guard lock(mu_);
    awaited_ = type;
    seen_.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, eventLimit, [&] { return seen_.has_value(); });
    return seen_;
  }

 private:
  void loop() {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    while (!stop_) {
      if (XPending(d_) == 0) {
        (void)poll(&p, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      if (ev.type == awaited_ && !seen_) {
        seen_ = at;
        cv_.notify_all();
      }
    }
  }

  ::Display* d_ = nullptr;
  Window w_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int awaited_ = 0;
  std::optional<Clock::time_point> seen_;
};

// The controller's channels; frames are acknowledged as they complete, as
// the page does once it has drawn them.
struct Controller {
  std::shared_ptr<testing::FakePeer> peer;
  std::shared_ptr<rtc::DataChannel> control, frames;
  std::mutex mu;
  bool approved = false;

  static std::uint32_t be32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
  }

  void watch() {
    control->onMessage([this](const rtc::Message& m) {
      auto j = json::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == "approved") {
        std::lock_guard lock(mu);
        approved = true;
      }
    });
    frames->onMessage([this](const rtc::Message& m) {
      const std::string& b = m.data;
      if (b.size() < 16 || b[0] != 'M' || b[1] != 'B' || b[2] != 'F') return;
      const std::size_t header = b[3] == '2' ? 20 : 16;
      const auto id = be32(b, 4), total = be32(b, 8), offset = be32(b, 12);
      if (offset + (b.size() - header) == total)
        (void)control->sendText(json{{"type", "frame_ack"}, {"frame_id", id}}.dump());
    });
  }
};

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(xs.size() - 1) + 0.5);
  return xs[std::min(at, xs.size() - 1)];
}

struct Kind {
  const char* name;
  int event;
  // The i-th message of this kind.
  json (*message)(int i);
};

const Kind kinds[] = {
    {"pointer move", MotionNotify,
     [](int i) { return json{{"type", "pointer"}, {"x", 0.2 + 0.6 * ((i * 37) % 100) / 100.0}, {"y", 0.3 + 0.4 * (i % 2)}}; }},
    {"relative move", MotionNotify, [](int i) { return json{{"type", "move"}, {"dx", i % 2 ? 7 : -7}, {"dy", 3}}; }},
    {"click", ButtonPress, [](int) { return json{{"type", "click"}, {"button", "left"}}; }},
    {"typed character", KeyPress,
     [](int i) { return json{{"type", "text"}, {"text", std::string(1, static_cast<char>('a' + i % 26))}}; }},
    {"key (enter)", KeyPress, [](int) { return json{{"type", "key"}, {"key", "enter"}}; }},
};

bool runSession(const std::string& display, testing::RunningRelay& relay, bool sharesScreen, int samples) {
  testing::TempDir data;
  auto [hostSide, controllerSide] = testing::makeFakePeers();
  host::Config c;
  c.IP = "127.0.0.1";
  c.RelayURL = relay.url;
  c.GrantKey = relay.grantKey;
  auto desktop = std::make_shared<TimedDesktop>(display);
  c.Desktop = desktop;
  c.Directory = data.path();
  c.DisableOfflinePairing = true;
  c.rtcNetwork = hostSide->factory();
  auto made = host::Service::New(c);
  if (!made || !(*made)->Start()) {
    std::fprintf(stderr, "the host's service did not start\n");
    return false;
  }
  auto svc = *made;
  Controller ctl;
  ctl.peer = controllerSide;
  auto finish = [&](bool ok) {
    svc->Close();
    ctl.peer->close();
    return ok;
  };

  auto link = svc->newEasyPair(base::background(), false);
  auto room = link ? testing::ScriptedController::fromLink(*link) : std::nullopt;
  if (!room) {
    std::fprintf(stderr, "no pairing room: %s\n", link ? "unreadable link" : link.error().text().c_str());
    return finish(false);
  }
  ctl.control = *ctl.peer->createDataChannel("marshbeacon-control-v1", {});
  ctl.frames = *ctl.peer->createDataChannel("marshbeacon-frames-v1", {});
  ctl.watch();
  if (!ctl.peer->createOffer()) return finish(false);
  json offer = {{"sdp", {{"type", "offer"}, {"sdp", *ctl.peer->localDescription()}}},
                {"name", "Bench"},
                {"quality", "smooth"},
                {"input_only", !sharesScreen}};
  if (!room->sendOffer(offer)) return finish(false);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (svc->Snapshot().RequestID.empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!svc->Decide(svc->Snapshot().RequestID, true)) return finish(false);
  auto answer = room->waitAnswer();
  if (!answer || !answer->contains("sdp") ||
      !ctl.peer->setRemoteDescription(rtc::SdpType::answer, (*answer)["sdp"]["sdp"].get<std::string>())) {
    std::fprintf(stderr, "no answer\n");
    return finish(false);
  }
  for (;;) {
    {
      std::lock_guard lock(ctl.mu);
      if (ctl.approved) break;
    }
    if (Clock::now() > until) {
      std::fprintf(stderr, "not approved\n");
      return finish(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EventWatcher watcher(display);
  if (!watcher.ok()) return finish(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window is up and focused

  std::printf("\n%s\n", sharesScreen ? "session sharing the screen (JPEG stream running, frames acknowledged)"
                                     : "input-only session");
  std::printf("%-16s %8s %8s %8s %8s %5s   %-15s %-15s\n", "message", "p50 ms", "p90 ms", "p99 ms", "max ms",
              "lost", "host p50/p99", "X p50/p99");
  auto row = [](const char* name, const std::vector<double>& ms, int lost, const std::vector<double>* parts) {
    std::printf("%-16s %8.3f %8.3f %8.3f %8.3f %5d", name, percentile(ms, 0.5), percentile(ms, 0.9),
                percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), lost);
    for (int p = 0; parts && p < 2; ++p) {
      std::printf("   %6.3f/%-8.3f", percentile(parts[p], 0.5), percentile(parts[p], 0.99));
    }
    std::printf("\n");
  };
  auto msBetween = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (const Kind& k : kinds) {
    std::vector<double> ms, parts[2];
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
      watcher.expect(k.event);
      desktop->reset();
      const std::string text = k.message(i).dump();
      const auto sent = Clock::now();
      if (!ctl.control->sendText(text)) return finish(false);
      auto seen = watcher.wait();
      auto called = desktop->called();
      if (seen && called) {
        ms.push_back(msBetween(sent, *seen));
        parts[0].push_back(msBetween(sent, *called));
        parts[1].push_back(msBetween(*called, *seen));
      } else {
        ++lost;
      }
      std::this_thread::sleep_for(pace);
    }
    row(k.name, ms, lost, parts);
  }

  // The X server alone, in the same conditions: a plain client's pointer
  // move, from the XTest call to the window's event.
  ::Display* plain = XOpenDisplay(display.c_str());
  if (!plain) return finish(false);
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < samples; ++i) {
    watcher.expect(MotionNotify);
    const auto sent = Clock::now();
    XTestFakeMotionEvent(plain, DefaultScreen(plain), 400 + (i * 37) % 1000, 300 + 400 * (i % 2), CurrentTime);
    XFlush(plain);
    if (auto seen = watcher.wait()) {
      ms.push_back(msBetween(sent, *seen));
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(pace);
  }
  XCloseDisplay(plain);
  row("X server alone", ms, lost, nullptr);
  return finish(true);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: input_latency_bench [--samples N]\n");
      return 2;
    }
  }
  testing::Xvfb xvfb(width, height);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testing::RunningRelay relay(testing::relayBinary());
  if (!relay.ready()) {
    std::fprintf(stderr, "quillmar-relay did not start\n");
    return 1;
  }
  std::printf("input latency: control message on arrival to the X event at a client, %d samples per row\n",
              samples);
  std::printf("goal: p99 at most 1 ms for pointer and keys on the keymap\n");
  const bool ok = runSession(xvfb.display(), relay, true, samples) && runSession(xvfb.display(), relay, false, samples);
  return ok ? 0 : 1;
}
