/*
 * Implements a cancellation tree. Each child registers a callback on its parent that finishes the
 * child through a weak pointer, so a parent's finish cascades down without keeping any child
 * alive. A context finishes once, under mu_: the first error wins, done_ is published, and the
 * callback map, timer and parent link are taken out before any of them is used outside the lock. A
 * child's deadline is the earlier of its parent's and its own, and a timer is armed only for an
 * own, earlier deadline.
 */
#include "base/context.h"

#include "base/fatal.h"

namespace quillmar::base {

using Clock = std::chrono::steady_clock;

ContextPtr background() {
  // Never destroyed: detached threads may still hold it during exit.
  static const ContextPtr* ctx = [] {
    auto c = std::make_shared<Context>(Context::Tag{});
    c->neverDone_ = true;
    return new ContextPtr(std::move(c));
  }();
  return *ctx;
}

std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr& parent) { return Context::makeChild(parent, std::nullopt); }

std::pair<ContextPtr, CancelFn> withDeadline(const ContextPtr& parent, Clock::time_point when) {
  return Context::makeChild(parent, when);
}

std::pair<ContextPtr, CancelFn> withTimeout(const ContextPtr& parent, Clock::duration d) {
  return withDeadline(parent, deadlineAfter(d));
}

std::pair<ContextPtr, CancelFn> Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> when) {
  if (!parent) fatal("context: parent must not be null");
  auto child = std::make_shared<Context>(Tag{});
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  // E.g. parent deadline now+5s: when=now+10s keeps now+5s and arms no timer, while when=now+2s
  // becomes the child's deadline.
  bool ownDeadline = when && (!parent->deadline_ || *when < *parent->deadline_);
  if (ownDeadline) child->deadline_ = when;

  // A never-done parent would never run the callback, and addCallback returns 0 for it anyway.
  if (!parent->neverDone_) {
    std::weak_ptr<Context> weak = child;
    std::uint64_t id = parent->addCallback([weak](const Error& e) {
      if (auto c = weak.lock()) c->finish(e);
    });
    // id is 0 when the parent was already done and the child finished inline.
    if (id != 0) {
      std::lock_guard lk(child->mu_);
      // If the parent finished the child on another thread in the meantime, the link stays 0, so
      // no id is kept for a callback that already ran.
      if (!child->err_) child->parentLink_ = id;
    }
  }

  // The child may already be done through the parent link, which makes a timer pointless.
  if (ownDeadline && !child->done()) {
    // A deadline already past finishes the child inline, with no timer.
    if (*when <= Clock::now()) {
      child->finish(deadlineError());
    } else {
      std::weak_ptr<Context> weak = child;
      auto timer = afterFuncAt(*when, [weak] {
        if (auto c = weak.lock()) c->finish(deadlineError());
      });
      std::unique_lock lk(child->mu_);
      if (!child->err_) {
        child->timer_ = std::move(timer);
      } else {
        // The timer fired, or the child was cancelled, before the timer was stored, so finish
        // found nothing to stop; stop it after unlocking, since a firing timer takes mu_ through
        // finish.
        lk.unlock();
        timer->stop();
      }
    }
  }

  // Captures the child strongly, so holding the cancel function keeps the context alive.
  CancelFn cancel = [child] { child->finish(canceledError()); };
  return {std::move(child), std::move(cancel)};
}

Context::~Context() {
  // Nobody else can reach us now; unhook from the parent and the timer so
  // neither keeps a dead entry around.
  if (timer_) timer_->stop();
  if (parentLink_ != 0) parent_->removeCallback(parentLink_);
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::wait() const {
  if (done()) return;
  std::unique_lock lk(mu_);
  // finish sets err_ under mu_ before notify_all, so a wakeup cannot be lost between the done()
  // check and the wait.
  cv_.wait(lk, [&] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(deadlineAfter(d)); }

bool Context::waitUntil(Clock::time_point t) const {
  if (done()) return true;
  std::unique_lock lk(mu_);
  // Sliced so a far-away t never overflows inside the wait.
  constexpr auto slice = std::chrono::hours(1);
  while (!err_) {
    auto now = Clock::now();
    // false means the time ran out while still live; leaving the loop means done.
    if (now >= t) return false;
    cv_.wait_until(lk, t - now > slice ? now + slice : t);
  }
  return true;
}

std::uint64_t Context::onDone(std::function<void()> f) {
  if (!f) return 0;
  return addCallback([f = std::move(f)](const Error&) { f(); });
}

std::uint64_t Context::addCallback(Callback f) {
  // background() never finishes, so f would never run; it is dropped and 0 returned.
  if (neverDone_) return 0;
  std::optional<Error> e;
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(f));
      return id;
    }
    e = err_;
  }
  // Already done: f runs here with a copy of the error and no lock held, so it may call back into
  // this context.
  f(*e);
  return 0;
}

void Context::removeCallback(std::uint64_t id) {
  if (id == 0) return;
  Callback victim;  // destroyed after the lock; its captures may call back in
  std::lock_guard lk(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  victim = std::move(it->second);
  callbacks_.erase(it);
}

std::size_t Context::callbackCount() const {
  std::lock_guard lk(mu_);
  return callbacks_.size();
}

void Context::finish(const Error& e) {
  std::map<std::uint64_t, Callback> callbacks;
  TimerPtr timer;
  std::uint64_t link;
  {
    std::lock_guard lk(mu_);
    // Every later finish returns here, which keeps cancel idempotent and the first reason final.
    if (err_) return;
    err_ = e;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    timer = std::move(timer_);
    link = std::exchange(parentLink_, 0);
  }
  cv_.notify_all();
  if (timer) timer->stop();
  if (link != 0) parent_->removeCallback(link);
  // Runs in ascending id order, which is registration order, on the finishing thread; child links
  // among them finish whole subtrees recursively.
  for (auto& [id, f] : callbacks) f(e);
}

}  // namespace quillmar::base
