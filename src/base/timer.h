#pragma once
// One process-wide timer service: a single background thread, started on first
// use, runs one-shot callbacks in deadline order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillmar::base {

class Timer;
using TimerPtr = std::shared_ptr<Timer>;

// Runs f once on the timer thread after d. The timer fires even if the handle
// is dropped; keep the handle only to stop or re-arm it.
TimerPtr afterFunc(std::chrono::steady_clock::duration d, std::function<void()> f);
TimerPtr afterFuncAt(std::chrono::steady_clock::time_point when, std::function<void()> f);

// Timers armed and not yet started; for tests and diagnostics.
std::size_t pendingTimerCount();

class TimerService;

class Timer : public std::enable_shared_from_this<Timer> {
  struct Tag {
    explicit Tag() = default;
  };

 public:
  Timer(Tag, std::function<void()> f);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True if this call kept a pending f from starting. Never waits for an f
  // that is already running, so it is safe while holding a lock f takes.
  bool stop();
  // Arms the timer again, also after it fired or was stopped. True if it was
  // still pending (the earlier firing is replaced, not added).
  bool reset(std::chrono::steady_clock::duration d);
  bool resetAt(std::chrono::steady_clock::time_point when);

 private:
  friend class TimerService;
  friend TimerPtr afterFuncAt(std::chrono::steady_clock::time_point, std::function<void()>);

  static constexpr std::size_t notInHeap = static_cast<std::size_t>(-1);

  const std::function<void()> fn_;
  // Guarded by the service's mutex.
  std::chrono::steady_clock::time_point when_{};
  std::uint64_t seq_ = 0;
  std::size_t index_ = notInHeap;
};

// now + d without overflowing for huge durations.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::duration d);

// The wall clock in milliseconds since the Unix epoch, as the wire's
// expiry times are written.
inline std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quillmar::base
