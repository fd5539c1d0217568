#pragma once
// The one wake-up primitive behind blocking channel operations and select:
// every waitable keeps a list of these and pokes them when its state changes.
// Notifications are sticky, so a poke that lands before the wait is not lost.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillmar::base::detail {

class Waiter {
 public:
  void notify() {
    {
      std::lock_guard lk(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }

  // Blocks until notified or `until` has passed, then clears the notification.
  void wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    std::unique_lock lk(mu_);
    if (until) {
      // Far-away deadlines are waited for in slices so the clock arithmetic
      // inside the condition variable never overflows.
      constexpr auto slice = std::chrono::hours(1);
      while (!notified_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *until) break;
        cv_.wait_until(lk, *until - now > slice ? now + slice : *until);
      }
    } else {
      cv_.wait(lk, [&] { return notified_; });
    }
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace quillmar::base::detail
