#pragma once
// Waiting helpers for concurrency tests. The limits only guard against hangs;
// nothing here asserts on how fast anything happened.

#include <chrono>
#include <thread>

namespace quillmar::testing {

inline constexpr auto hangGuard = std::chrono::seconds(20);

// Polls pred until it holds or the hang guard runs out; returns the last value.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + hangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quillmar::testing
