/*
 * Implements select over cases that can poll, can subscribe a shared Waiter and hand back an undo
 * action, and can carry a deadline. select polls once, then subscribes every case and sleeps on
 * the waiter until the earliest deadline. It re-polls in index order until one case is ready, and
 * unsubscribes all cases before returning.
 */
#include "base/select.h"

#include <algorithm>

#include "base/fatal.h"

namespace quillmar::base {

using Clock = std::chrono::steady_clock;

SelectCase doneCase(const ContextPtr& ctx) {
  return SelectCase([ctx] { return ctx->done(); },
                    [ctx](const std::shared_ptr<detail::Waiter>& w) -> std::function<void()> {
                      std::uint64_t id = ctx->onDone([w] { w->notify(); });
                      // Removing the callback by id keeps a finished select from staying attached
                      // to the context.
                      return [ctx, id] { ctx->removeCallback(id); };
                    });
}

SelectCase deadlineCase(Clock::time_point t) {
  // Has no subscription: the waiter's timed wait until the earliest deadline is what wakes select
  // for this case.
  return SelectCase([t] { return Clock::now() >= t; }, nullptr, t);
}

namespace {

std::optional<std::size_t> firstReady(std::vector<SelectCase>& cases, auto&& poll) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (poll(cases[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::size_t select(std::vector<SelectCase> cases) {
  if (cases.empty()) fatal("select needs at least one case");
  auto poll = [](SelectCase& c) { return c.poll_(); };
  if (auto i = firstReady(cases, poll)) return *i;

  auto waiter = std::make_shared<detail::Waiter>();
  std::vector<std::function<void()>> unsubscribe;
  std::optional<Clock::time_point> earliest;
  for (auto& c : cases) {
    if (c.subscribe_) unsubscribe.push_back(c.subscribe_(waiter));
    if (c.at_) earliest = earliest ? std::min(*earliest, *c.at_) : *c.at_;
  }
  std::optional<std::size_t> ready;
  // Subscribed before this re-check, so nothing that happens after it is missed.
  while (!(ready = firstReady(cases, poll))) waiter->wait(earliest);
  for (auto& u : unsubscribe) u();
  return *ready;
}

}  // namespace quillmar::base
