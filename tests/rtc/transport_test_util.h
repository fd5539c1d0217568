#pragma once
// Thread-safe recorders for transport callbacks, with waits bounded only as
// hang guards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quillmar::rtc::testing {

inline constexpr auto hangGuard = std::chrono::seconds(60);

template <class T>
class Recorder {
 public:
  void add(T v) {
    // Notified under the lock: a waiter that wakes may destroy the recorder.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // True once pred holds for the items so far; false only at the hang guard.
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, hangGuard, [&] { return pred(items_); });
  }
  bool waitFor(const T& v) {
    return waitUntil([&](const std::vector<T>& xs) { return std::find(xs.begin(), xs.end(), v) != xs.end(); });
  }
  std::vector<T> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool contains(const T& v) const {
    auto xs = items();
    return std::find(xs.begin(), xs.end(), v) != xs.end();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace quillmar::rtc::testing
