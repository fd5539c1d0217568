#pragma once
// Bounded multi-producer multi-consumer queue. Blocking operations check the
// context before the queue, so once a context is done they fail predictably
// even if they could have gone through.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fatal.h"
#include "base/waiter.h"

namespace quillmar::base {

inline Error chanClosedError() { return Error("channel closed", ErrorKind::closed); }

class SelectCase;
template <class T>
class Chan;
template <class T>
SelectCase recvCase(Chan<T>& ch, std::optional<T>& out);

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) fatal("channel capacity must be at least 1");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Never blocks; false (and v is dropped) when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(v));
    return true;
  }

  Result<void> send(const ContextPtr& ctx, T v) {
    return blockOn(ctx, senders_, [&]() -> std::optional<Result<void>> {
      if (closed_) return fail(chanClosedError());
      if (items_.size() >= capacity_) return std::nullopt;
      pushLocked(std::move(v));
      return Result<void>{};
    });
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Items queued before close() are still delivered; after them, the closed error.
  Result<T> recv(const ContextPtr& ctx) {
    return blockOn(ctx, receivers_, [&]() -> std::optional<Result<T>> {
      if (!items_.empty()) return Result<T>(popLocked());
      if (closed_) return fail(chanClosedError());
      return std::nullopt;
    });
  }

  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked(receivers_);
    notifyLocked(senders_);
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  friend SelectCase recvCase<T>(Chan<T>& ch, std::optional<T>& out);
  using WaiterPtr = std::shared_ptr<detail::Waiter>;

  void pushLocked(T v) {
    items_.push_back(std::move(v));
    notifyLocked(receivers_);
  }
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    notifyLocked(senders_);
    return v;
  }
  // Every waiter re-checks on its own; waking all of them means one that gives
  // up (its context ended) can never swallow a wake-up meant for another.
  static void notifyLocked(const std::vector<WaiterPtr>& waiters) {
    for (const auto& w : waiters) w->notify();
  }

  // Runs attempt() under the lock until it yields a result, sleeping between
  // tries until the queue changes or ctx is done.
  template <class Attempt>
  auto blockOn(const ContextPtr& ctx, std::vector<WaiterPtr>& waiters, Attempt attempt) ->
      typename std::invoke_result_t<Attempt&>::value_type {
    using R = typename std::invoke_result_t<Attempt&>::value_type;
    if (auto e = ctx->err()) return fail(std::move(*e));
    WaiterPtr w;
    std::uint64_t link = 0;
    std::optional<R> result;
    std::unique_lock lk(mu_);
    for (;;) {
      if (ctx->done()) break;
      if ((result = attempt())) break;
      if (!w) {
        // Register first, then check again: a change between the check and
        // the wait still leaves the waiter notified.
        w = std::make_shared<detail::Waiter>();
        waiters.push_back(w);
        lk.unlock();
        link = ctx->onDone([w] { w->notify(); });
        lk.lock();
        continue;
      }
      lk.unlock();
      w->wait();
      lk.lock();
    }
    if (w) std::erase(waiters, w);
    lk.unlock();
    ctx->removeCallback(link);
    if (result) return std::move(*result);
    return fail(*ctx->err());
  }

  // Waitable by select: called with the lock not held.
  bool pollRecv(std::optional<T>& out) {
    std::lock_guard lk(mu_);
    if (!items_.empty()) {
      out.emplace(popLocked());
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }
  void addReceiver(const WaiterPtr& w) {
    std::lock_guard lk(mu_);
    receivers_.push_back(w);
  }
  void removeReceiver(const WaiterPtr& w) {
    std::lock_guard lk(mu_);
    std::erase(receivers_, w);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<WaiterPtr> receivers_;  // blocked in recv or select
  std::vector<WaiterPtr> senders_;    // blocked in send
};

}  // namespace quillmar::base
