#pragma once
// Waits for the first of several events (a context done, a channel item, a
// point in time) without polling: one waiter is registered with every source
// and sleeps until one of them pokes it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/waiter.h"

namespace quillmar::base {

// Opaque; made by the *Case functions below.
class SelectCase {
 public:
  using Poll = std::function<bool()>;
  // Registers the waiter; returns what undoes the registration.
  using Subscribe = std::function<std::function<void()>(const std::shared_ptr<detail::Waiter>&)>;

  SelectCase(Poll poll, Subscribe subscribe, std::optional<std::chrono::steady_clock::time_point> at = std::nullopt)
      : poll_(std::move(poll)), subscribe_(std::move(subscribe)), at_(at) {}

 private:
  friend std::size_t select(std::vector<SelectCase> cases);
  Poll poll_;
  Subscribe subscribe_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Ready when ctx is done.
SelectCase doneCase(const ContextPtr& ctx);
// Ready at t.
SelectCase deadlineCase(std::chrono::steady_clock::time_point t);

// Ready when an item can be taken (and it is, into out) or when the channel
// is closed and empty (out is nullopt). out is cleared when the case is made,
// so it holds a value only if this case won.
template <class T>
SelectCase recvCase(Chan<T>& ch, std::optional<T>& out) {
  out.reset();
  Chan<T>* c = &ch;
  std::optional<T>* o = &out;
  return SelectCase([c, o] { return c->pollRecv(*o); },
                    [c](const std::shared_ptr<detail::Waiter>& w) -> std::function<void()> {
                      c->addReceiver(w);
                      return [c, w] { c->removeReceiver(w); };
                    });
}

// Blocks until one case is ready and returns its index; when several are
// ready the lowest index wins. Takes at most one channel item in total.
std::size_t select(std::vector<SelectCase> cases);

}  // namespace quillmar::base
