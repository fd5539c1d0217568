#pragma once
// Cancellation contexts: a tree of "stop working" signals with optional
// deadlines. A context lives as long as someone holds it, its cancel function
// or one of its children; the parent only keeps a weak link to each child, so
// a child that is done or dropped costs the parent nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace quillmar::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Idempotent, callable from any thread; runs the onDone callbacks of the
// context and its live descendants on the calling thread.
using CancelFn = std::function<void()>;

ContextPtr background();  // never done
std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFn> withDeadline(const ContextPtr& parent, std::chrono::steady_clock::time_point when);
std::pair<ContextPtr, CancelFn> withTimeout(const ContextPtr& parent, std::chrono::steady_clock::duration d);

class Context {
  struct Tag {
    explicit Tag() = default;
  };

 public:
  explicit Context(Tag) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // nullopt while live; otherwise whichever of canceledError() and
  // deadlineError() happened first (a parent's reason is inherited).
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

  void wait() const;
  bool waitFor(std::chrono::steady_clock::duration d) const;
  bool waitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs f once when the context becomes done: on the cancelling thread (the
  // timer thread for deadlines), or right here if it already is, with no
  // toolkit lock held. Returns 0 in that case and for background().
  std::uint64_t onDone(std::function<void()> f);
  // Forgets a callback that has not started; does not wait for one running.
  void removeCallback(std::uint64_t id);

  // Registered callbacks, links to live children included; for tests.
  std::size_t callbackCount() const;

 private:
  friend ContextPtr background();
  friend std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFn> withDeadline(const ContextPtr&, std::chrono::steady_clock::time_point);
  static std::pair<ContextPtr, CancelFn> makeChild(const ContextPtr& parent,
                                                   std::optional<std::chrono::steady_clock::time_point> when);

  using Callback = std::function<void(const Error&)>;
  std::uint64_t addCallback(Callback f);
  void finish(const Error& e);

  // Set before the context is shared, then read-only.
  ContextPtr parent_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool neverDone_ = false;

  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::map<std::uint64_t, Callback> callbacks_;
  std::uint64_t nextId_ = 1;
  std::uint64_t parentLink_ = 0;  // our callback id in parent_, 0 when none
  TimerPtr timer_;
};

}  // namespace quillmar::base
