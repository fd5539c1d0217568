#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "host/input.h"
#include "host/service.h"
#include "protocol/control.h"
#include "protocol/identifiers.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Never runs out within a test; cleanup stops it.
constexpr auto longLease = std::chrono::minutes(10);
constexpr auto shortLease = 5ms;

// Records buttons with their direction and can refuse input the way the
// operating system does for elevated windows.
class RecordingDesktop : public testing::FakeDesktop {
 public:
  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& m) override {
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

  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mu_;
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
    EXPECT_TRUE(svc->publishRequest(nullptr, p));
    s = std::make_shared<session>();
    std::tie(s->ctx, s->cancel) = base::withCancel(base::background());
    s->name = "Phone";
    s->transmit = [this](int kind, const nlohmann::json& v) -> base::Result<void> {
      std::lock_guard lock(mu);
      sent.push_back(std::to_string(kind) + " " + v.dump());
      return {};
    };
    EXPECT_TRUE(svc->activate(p, s, true));
  }
  ~Harness() {
    svc->cleanup(s);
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

// The lease timer fires while input holds the lock; whatever the holder does
// first decides, and the late callback must then leave everything alone.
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
      // Off the heap means its callback has started and now waits for us.
      ASSERT_TRUE(eventually([&] { return base::pendingTimerCount() == idle; }));
      c.meanwhile(h);
    }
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
