#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timer.h"
#include "host/input.h"
#include "host/service.h"
#include "protocol/control.h"
#include "protocol/identifiers.h"
#include "support/eventually.h"
#include "support/service_internals.h"
#include "support/fake_desktop.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Never runs out within a test; cleanup stops it.
constexpr auto longLease = std::chrono::minutes(10);
constexpr auto shortLease = 5ms;

// Records buttons with their direction, can refuse input the way the
// operating system does for elevated windows, and can be made slow (a long
// text typed through spare keycodes, a clipboard owner that answers late):
// while `slow` is set, Control and ClipboardText wait for it to clear.
class RecordingDesktop : public testing::FakeDesktop, public clipboardDesktop {
 public:
  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& m) override {
    waitWhileSlow();
    if (refuse) return base::fail("input refused");
    if (auto r = FakeDesktop::Control(ctx, m); !r) return r;
    std::lock_guard lock(mu_);
    std::string e = m.Type;
    if (m.Type == "button") e += " " + m.Button + (m.Down && *m.Down ? " down" : " up");
    events_.push_back(e);
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  base::Result<std::string> ClipboardText() override {
    waitWhileSlow();
    return std::string("copied");
  }
  base::Result<void> SetClipboardText(const std::string&) override { return {}; }

  void setSlow(bool on) {
    std::lock_guard lock(mu_);
    slow_ = on;
    slowCv_.notify_all();
  }
  bool stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }

  std::atomic<bool> refuse{false};

 private:
  void waitWhileSlow() {
    std::unique_lock lock(mu_);
    stalled_ = slow_;
    slowCv_.wait(lock, [&] { return !slow_; });
    stalled_ = false;
  }

  mutable std::mutex mu_;
  std::condition_variable slowCv_;
  bool slow_ = false;
  bool stalled_ = false;
  std::vector<std::string> events_;
};

// The timer thread runs callbacks one at a time in deadline order, so once a
// sentinel due after d has run, every callback due before it has returned.
void drainTimers(std::chrono::steady_clock::duration d = shortLease * 2) {
  std::atomic<bool> ran{false};
  base::afterFunc(d, [&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

// A running service with one active session whose messages are recorded.
struct Harness {
  Harness() {
    Config c;
    c.IP = "127.0.0.1";
    c.Desktop = desktop;
    c.DisableOfflinePairing = true;
    svc = *Service::New(c);
    EXPECT_TRUE(svc->Start());

    auto p = std::make_shared<pending>();
    p->id = protocol::token();
    p->name = "Phone";
    EXPECT_TRUE(internals(*svc).publishRequest(nullptr, p));
    s = std::make_shared<session>();
    std::tie(s->ctx, s->cancel) = base::withCancel(base::background());
    s->name = "Phone";
    s->transmit = [this](int kind, const nlohmann::json& v) -> base::Result<void> {
      std::lock_guard lock(mu);
      sent.push_back(std::to_string(kind) + " " + v.dump());
      return {};
    };
    EXPECT_TRUE(internals(*svc).activate(p, s, true));
    std::tie(loopCtx, stopLoop) = base::withCancel(base::background());
    // The session's own loop, as far as input goes: it does what the lease
    // timer leaves for it.
    loop = std::thread([this] {
      for (;;) {
        std::optional<bool> woken;
        if (base::select({base::recvCase(s->wake, woken), base::doneCase(loopCtx)}) != 0) return;
        doWokenWork(*svc, s);
        ++wakes;
      }
    });
  }
  ~Harness() {
    stopLoop();
    loop.join();
    internals(*svc).cleanup(s);
    svc->Close();
  }

  base::Result<void> input(const Control& c, std::chrono::steady_clock::duration lease = longLease) {
    std::lock_guard lock(svc->input);
    return controlLocalInput(*svc, s, nullptr, c, lease);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return sent;
  }
  struct Lease {
    base::TimerPtr timer;  // a copy, so a replaced timer's address is not reused while compared
    std::set<std::string> buttons;
  };
  Lease lease() {
    std::lock_guard lock(svc->input);
    return {s->inputLease, s->leasedButtons};
  }

  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<Service> svc;
  std::shared_ptr<session> s;
  std::mutex mu;
  std::vector<std::string> sent;
  base::ContextPtr loopCtx;
  base::CancelFn stopLoop;
  std::thread loop;
  std::atomic<int> wakes{0};
};

const std::string inputReleased = R"(1 {"type":"input_released"})";

Control press(const std::string& button, bool lease) {
  return {.Type = "button", .Button = button, .Down = true, .Lease = lease};
}
Control release(const std::string& button) { return {.Type = "button", .Button = button, .Down = false}; }
const Control held{.Type = "input_held"};

TEST(Input, EveryKindReachesTheDesktopWithoutStartingALease) {
  struct Case {
    const char* name;
    Control message;
    std::optional<std::string> desktop;  // what the desktop performs; none for nothing
  } cases[] = {
      {"move", {.Type = "move", .DX = 3, .DY = -2}, "move"},
      // No monitor is selected, so a generation does not hold the pointer back.
      {"pointer", {.DisplayGeneration = 5, .Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}, "pointer"},
      {"click", {.Type = "click", .Button = "left"}, "click"},
      {"press without lease", press("left", false), "button left down"},
      {"button release", release("right"), "button right up"},
      {"scroll", {.Type = "scroll", .DY = 120}, "scroll"},
      {"key", {.Type = "key", .Key = "enter"}, "key"},
      {"text", {.Type = "text", .Text = "hi"}, "text"},
      {"shortcut", {.Type = "shortcut", .Keys = {"ctrl", "c"}}, "shortcut"},
      {"input_held without leased button", held, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.input(c.message));
    std::vector<std::string> want;
    if (c.desktop) want.push_back(*c.desktop);
    EXPECT_EQ(h.desktop->events(), want);
    auto l = h.lease();
    EXPECT_EQ(l.timer, nullptr);
    EXPECT_TRUE(l.buttons.empty());
    EXPECT_EQ(h.desktop->releases(), 0);
    EXPECT_TRUE(h.messages().empty());
  }
}

TEST(Input, LeaseFollowsLeasedButtonsAndInputHeld) {
  Harness h;
  const auto idle = base::pendingTimerCount();

  ASSERT_TRUE(h.input(press("left", true)));
  auto first = h.lease();
  ASSERT_NE(first.timer, nullptr);
  EXPECT_EQ(first.buttons, (std::set<std::string>{"left"}));

  ASSERT_TRUE(h.input(held));
  auto renewed = h.lease();
  EXPECT_NE(renewed.timer, nullptr);
  EXPECT_NE(renewed.timer, first.timer) << "input_held must restart the lease";

  // Both buttons share one lease; the replaced timers are stopped, not left to fire.
  ASSERT_TRUE(h.input(press("right", true)));
  EXPECT_EQ(h.lease().buttons, (std::set<std::string>{"left", "right"}));
  EXPECT_EQ(base::pendingTimerCount(), idle + 1);

  ASSERT_TRUE(h.input(release("left")));
  auto one = h.lease();
  EXPECT_NE(one.timer, nullptr) << "right is still leased";
  EXPECT_EQ(one.buttons, (std::set<std::string>{"right"}));

  ASSERT_TRUE(h.input(release("right")));
  auto none = h.lease();
  EXPECT_EQ(none.timer, nullptr);
  EXPECT_TRUE(none.buttons.empty());
  EXPECT_EQ(base::pendingTimerCount(), idle) << "releasing the last leased button stops the lease";

  EXPECT_EQ(h.desktop->events(),
            (std::vector<std::string>{"button left down", "button right down", "button left up", "button right up"}));
  EXPECT_EQ(h.desktop->releases(), 0);
  EXPECT_TRUE(h.messages().empty());
}

TEST(Input, ExpiredLeaseReleasesEveryButtonAndTellsTheControllerOnce) {
  Harness h;
  {
    // One lock hold, so the lease cannot run out between the presses.
    std::lock_guard lock(h.svc->input);
    ASSERT_TRUE(controlLocalInput(*h.svc, h.s, nullptr, press("left", true), shortLease));
    ASSERT_TRUE(controlLocalInput(*h.svc, h.s, nullptr, press("right", true), shortLease));
    ASSERT_TRUE(controlLocalInput(*h.svc, h.s, nullptr, {.Type = "key", .Key = "shift"}, shortLease));
  }

  ASSERT_TRUE(eventually([&] { return !h.messages().empty(); }));
  drainTimers();

  EXPECT_EQ(h.messages(), std::vector<std::string>{inputReleased});
  EXPECT_EQ(h.desktop->releases(), 1);
  auto l = h.lease();
  EXPECT_EQ(l.timer, nullptr);
  EXPECT_TRUE(l.buttons.empty());

  // An input_held after expiry has nothing left to renew.
  ASSERT_TRUE(h.input(held, shortLease));
  EXPECT_EQ(h.lease().timer, nullptr);
}

// The lease runs out while input holds the lock; whatever the holder does
// first decides, and the session's loop must then leave everything alone.
TEST(Input, TimerThatLostTheRaceDoesNothing) {
  enum class LeaseAfter { none, fired, renewed };
  struct Case {
    const char* name;
    std::function<void(Harness&)> meanwhile;  // runs under the input lock
    int releases;                             // desktop releases, all from `meanwhile`
    LeaseAfter lease;
  } cases[] = {
      {"renewed by input_held",
       [](Harness& h) { ASSERT_TRUE(controlInput(*h.svc, h.s, held, longLease)); }, 0, LeaseAfter::renewed},
      {"renewed by another leased press",
       [](Harness& h) { ASSERT_TRUE(controlInput(*h.svc, h.s, press("right", true), longLease)); }, 0,
       LeaseAfter::renewed},
      {"last leased button released",
       [](Harness& h) { ASSERT_TRUE(controlInput(*h.svc, h.s, release("left"), longLease)); }, 0, LeaseAfter::none},
      {"input released", [](Harness& h) { releaseInput(*h.svc, *h.s); }, 1, LeaseAfter::none},
      // An inactive session's lease is left for cleanup to stop.
      {"session ended", [](Harness& h) { h.s->cancel(); }, 0, LeaseAfter::fired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto idle = base::pendingTimerCount();
    base::TimerPtr fired;
    {
      std::lock_guard lock(h.svc->input);
      ASSERT_TRUE(controlLocalInput(*h.svc, h.s, nullptr, press("left", true), shortLease));
      fired = h.s->inputLease;
      // The timer has fired and woken the loop, which now waits for us.
      ASSERT_TRUE(eventually([&] { return base::pendingTimerCount() == idle && h.s->leaseRanOut.load() != 0; }));
      c.meanwhile(h);
    }
    ASSERT_TRUE(eventually([&] { return h.wakes.load() == 1; }));
    drainTimers();

    EXPECT_TRUE(h.messages().empty()) << "no input_released from a stale timer";
    EXPECT_EQ(h.desktop->releases(), c.releases);
    auto l = h.lease();
    switch (c.lease) {
      case LeaseAfter::none:
        EXPECT_EQ(l.timer, nullptr);
        break;
      case LeaseAfter::fired:
        EXPECT_EQ(l.timer, fired);
        break;
      case LeaseAfter::renewed:
        EXPECT_NE(l.timer, nullptr);
        EXPECT_NE(l.timer, fired);
        break;
    }
  }
}

// The timer thread runs every session's timers (lease, DTLS retransmission,
// deadlines); a desktop call that takes seconds must not hold it up.
TEST(Input, ASlowDesktopCallDoesNotHoldUpTheTimerThread) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> slowCall;  // runs on the session's behalf, as its loop would
  } cases[] = {
      {"long typed text",
       [](Harness& h) { ASSERT_TRUE(h.input({.Type = "text", .Text = std::string(2000, 'x')}, shortLease)); }},
      {"slow clipboard read", [](Harness& h) { h.svc->clipboard(h.s, {.Type = "clipboard_get"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.input(press("left", true), shortLease));
    h.desktop->setSlow(true);
    std::thread busy([&] { c.slowCall(h); });
    ASSERT_TRUE(eventually([&] { return h.desktop->stalled(); }));

    // The lease runs out now, and another session's timer is due after it.
    std::atomic<bool> otherTimerRan{false};
    base::afterFunc(shortLease * 2, [&] { otherTimerRan = true; });
    const bool ran = eventually([&] { return otherTimerRan.load(); });
    h.desktop->setSlow(false);
    busy.join();
    EXPECT_TRUE(ran) << "a timer waited for the slow desktop call";

    // Once the call is done, the session's loop releases what the lease held.
    ASSERT_TRUE(eventually([&] { return h.desktop->releases() == 1; }));
    ASSERT_TRUE(eventually([&] {
      auto m = h.messages();
      return std::find(m.begin(), m.end(), inputReleased) != m.end();
    }));
    EXPECT_TRUE(h.lease().buttons.empty());
  }
}

TEST(Input, RefusedInputReleasesEverythingAndReturnsTheError) {
  struct Case {
    const char* name;
    Control refused;
  } cases[] = {
      {"move", {.Type = "move", .DX = 1}},
      {"key", {.Type = "key", .Key = "tab"}},
      {"leased press", press("right", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.input(press("left", true)));
    h.desktop->refuse = true;

    auto r = h.input(c.refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "input refused");
    EXPECT_EQ(h.desktop->releases(), 1);
    auto l = h.lease();
    EXPECT_EQ(l.timer, nullptr);
    EXPECT_TRUE(l.buttons.empty());
    EXPECT_TRUE(h.messages().empty()) << "the caller tells the controller, not the lease";
  }
}

}  // namespace
}  // namespace quillmar::host
