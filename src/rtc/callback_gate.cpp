/*
 * Counts the callbacks inside the gate under a mutex and records, per thread, which gates that
 * thread is inside, so close() waits only for callbacks running on other threads.
 */
#include "rtc/callback_gate.h"

#include <algorithm>
#include <vector>

namespace quillmar::rtc {

namespace {
// The gates whose callbacks this thread is inside, innermost last.
thread_local std::vector<const CallbackGate*> insideGates;
}  // namespace

bool CallbackGate::enter() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
  }
  insideGates.push_back(this);
  return true;
}

void CallbackGate::exit() {
  // Removes the innermost entry for this gate; searching from the back handles one gate entered
  // twice on the same thread.
  auto it = std::find(insideGates.rbegin(), insideGates.rend(), this);
  if (it != insideGates.rend()) insideGates.erase(std::next(it).base());
  std::lock_guard lock(mu_);
  if (--active_ == 0 || closed_) cv_.notify_all();
}

void CallbackGate::close() {
  // Entries on this thread are callbacks close() is nested in; waiting for them would deadlock, so
  // active_ may stay at that count.
  const auto own = static_cast<int>(std::count(insideGates.begin(), insideGates.end(), this));
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return active_ <= own; });
}

bool CallbackGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace quillmar::rtc
