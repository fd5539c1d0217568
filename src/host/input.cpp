#include "host/input.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/timer.h"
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

// Runs on the timer thread. `*self` is the timer this callback belongs to,
// read under the input lock: a renewal or release that got the lock first has
// replaced or cleared the session's lease, and this firing must do nothing.
void leaseExpired(const std::weak_ptr<Service>& weakSvc, const std::weak_ptr<session>& weakSession,
                  const std::shared_ptr<const base::Timer*>& self) {
  auto svc = weakSvc.lock();
  auto s = weakSession.lock();
  if (!svc || !s) return;
  {
    std::lock_guard lock(svc->input);
    if (s->inputLease.get() != *self || !svc->isActive(*s)) return;
    s->inputLease.reset();
    s->leasedButtons.clear();
    svc->desktop().Release();
  }
  // Sent outside the input lock: a slow controller must not hold up input.
  (void)svc->send(*s, textMessage, {{"type", "input_released"}});
}

}  // namespace

base::Result<void> controlLocalInput(Service& svc, const std::shared_ptr<session>& s, const Control& c,
                                     std::chrono::steady_clock::duration lease) {
  // No monitor is selected on this connection, so the whole desktop takes
  // every message and the adapter maps pointer positions across all of it.
  // A per-monitor selection would gate pointer kinds here (never keys or
  // button releases) before falling through.
  return controlInput(svc, s, c, lease);
}

base::Result<void> controlInput(Service& svc, const std::shared_ptr<session>& s, const Control& c,
                                std::chrono::steady_clock::duration lease) {
  if (c.Type == "input_held") {
    // Only keeps an existing lease alive; it never starts one.
    if (!s->leasedButtons.empty()) renewInputLease(svc, s, lease);
    return {};
  }
  if (auto r = svc.desktop().Control(s->ctx, c); !r) {
    // Whatever was pressed before the refusal must not stay down.
    releaseInput(svc, s);
    return r;
  }
  if (c.Type == "button" && c.Down) {
    if (*c.Down) {
      if (c.Lease) {
        s->leasedButtons.insert(c.Button);
        renewInputLease(svc, s, lease);
      }
    } else {
      s->leasedButtons.erase(c.Button);
      if (s->leasedButtons.empty()) stopLease(*s);
    }
  }
  return {};
}

void releaseInput(Service& svc, const std::shared_ptr<session>& s) {
  svc.desktop().Release();
  s->leasedButtons.clear();
  stopLease(*s);
}

void renewInputLease(Service& svc, const std::shared_ptr<session>& s, std::chrono::steady_clock::duration lease) {
  stopLease(*s);
  // The callback needs its own timer for the identity check, which exists
  // only once afterFunc returns. The caller's input lock covers the gap: the
  // callback reads `self` only under that lock.
  auto self = std::make_shared<const base::Timer*>(nullptr);
  s->inputLease = base::afterFunc(lease, [weakSvc = svc.weak_from_this(), weakSession = std::weak_ptr(s), self] {
    leaseExpired(weakSvc, weakSession, self);
  });
  *self = s->inputLease.get();
}

}  // namespace quillmar::host
