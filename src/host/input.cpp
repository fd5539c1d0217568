#include "host/input.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "host/displays.h"
#include "host/service.h"
#include "host/session.h"
#include "protocol/control.h"

namespace quillmar::host {

namespace {

void stopLease(session& s) {
  if (!s.inputLease) return;
  s.inputLease->stop();
  s.inputLease.reset();
}

// Runs on the timer thread, which also runs every other session's timers:
// it only leaves word for the session's loop and never waits.
void leaseRanOut(const std::weak_ptr<session>& weakSession, std::uint64_t generation) {
  auto s = weakSession.lock();
  if (!s) return;
  auto seen = s->leaseRanOut.load();
  while (seen < generation && !s->leaseRanOut.compare_exchange_weak(seen, generation)) {
  }
  (void)s->wake.trySend(true);
}

// The kinds that act at a place on the screen; keys and text do not.
bool isPointerKind(const Control& c) {
  return c.Type == "move" || c.Type == "click" || c.Type == "button" || c.Type == "scroll" || c.Type == "pointer" ||
         c.Type == "input_held";
}

}  // namespace

bool isButtonRelease(const Control& c) { return c.Type == "button" && c.Down.has_value() && !*c.Down; }

base::Result<void> controlLocalInput(Service& svc, const std::shared_ptr<session>& s, localDisplayStream* display,
                                     const Control& c, std::chrono::steady_clock::duration lease) {
  if (!display || !isPointerKind(c) || isButtonRelease(c)) return controlInput(svc, s, c, lease);

  localDisplaySelection selection;
  bool acknowledged = false;
  bool mapped = false;
  {
    std::lock_guard lock(s->write);
    selection = display->selection;
    acknowledged = display->frameAcknowledged;
    mapped = selection.generation == 0 || selectionCurrent(display, *s, selection);
  }
  // Input meant for another picture than the one the controller shows now
  // is dropped: a tap on the old monitor must never land on the new one.
  if (selection.generation == 0) {
    if (c.DisplayGeneration != 0) return {};
    return controlInput(svc, s, c, lease);
  }
  if (selection.bounds.empty() || !acknowledged || c.DisplayGeneration != selection.generation) return {};

  if (!mapped || !monitorInPlace(*display, selection)) {
    return pauseLocalDisplayWithInput(svc, *s, *display, selection);
  }
  if (c.Type == "pointer") {
    if (auto r = display->desktop.PointerInBounds(s->ctx, selection.bounds, c); !r) {
      releaseInput(svc, *s);
      return r;
    }
    return {};
  }
  return controlInput(svc, s, c, lease);
}

base::Result<void> controlInput(Service& svc, const std::shared_ptr<session>& s, const Control& c,
                                std::chrono::steady_clock::duration lease) {
  if (c.Type == "input_held") {
    // Only keeps an existing lease alive; it never starts one.
    if (!s->leasedButtons.empty()) renewInputLease(s, lease);
    return {};
  }
  if (auto r = svc.desktop().Control(s->ctx, c); !r) {
    // Whatever was pressed before the refusal must not stay down.
    releaseInput(svc, *s);
    return r;
  }
  if (c.Type == "button" && c.Down) {
    if (*c.Down) {
      if (c.Lease) {
        s->leasedButtons.insert(c.Button);
        renewInputLease(s, lease);
      }
    } else {
      s->leasedButtons.erase(c.Button);
      if (s->leasedButtons.empty()) stopLease(*s);
    }
  }
  return {};
}

void releaseInput(Service& svc, session& s) {
  svc.desktop().Release();
  s.leasedButtons.clear();
  stopLease(s);
}

void renewInputLease(const std::shared_ptr<session>& s, std::chrono::steady_clock::duration lease) {
  stopLease(*s);
  // A firing that lost the race to this renewal carries an older generation,
  // which the session's loop then ignores.
  const auto generation = ++s->leaseGeneration;
  s->inputLease = base::afterFunc(lease, [weakSession = std::weak_ptr(s), generation] {
    leaseRanOut(weakSession, generation);
  });
}

void doWokenWork(Service& svc, const std::shared_ptr<session>& s) {
  bool released = false;
  {
    std::lock_guard lock(svc.input);
    if (!svc.isActive(*s)) return;
    if (s->connectionDropped.exchange(false)) svc.desktop().Release();
    if (s->inputLease && s->leaseRanOut.load() == s->leaseGeneration) {
      stopLease(*s);
      s->leasedButtons.clear();
      svc.desktop().Release();
      released = true;
    }
  }
  // Sent outside the input lock: a slow controller must not hold up input.
  if (released) (void)svc.send(*s, textMessage, {{"type", "input_released"}});
}

}  // namespace quillmar::host
