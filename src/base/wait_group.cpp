/*
 * Implements WaitGroup's counter under one mutex, waking every waiter each time add brings it to
 * zero.
 */
#include "base/wait_group.h"

#include "base/fatal.h"
#include "base/timer.h"

namespace quillmar::base {

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) fatal("WaitGroup: counter went below zero (done() called more often than add())");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::waitFor(std::chrono::steady_clock::duration d) {
  auto until = deadlineAfter(d);
  std::unique_lock lk(mu_);
  // Waits in hour-long slices toward a deadline clamped by deadlineAfter, so huge durations never
  // overflow.
  constexpr auto slice = std::chrono::hours(1);
  while (count_ != 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    cv_.wait_until(lk, until - now > slice ? now + slice : until);
  }
  return true;
}

}  // namespace quillmar::base
