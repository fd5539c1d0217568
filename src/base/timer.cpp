#include "base/timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::base {

using Clock = std::chrono::steady_clock;

class TimerService {
 public:
  static TimerService& get();

  bool arm(const TimerPtr& t, Clock::time_point when);
  bool cancel(Timer& t);
  std::size_t pending();
  void shutdown();

 private:
  void run();
  bool earlier(const TimerPtr& a, const TimerPtr& b) const {
    return a->when_ != b->when_ ? a->when_ < b->when_ : a->seq_ < b->seq_;
  }
  void place(std::size_t i) { heap_[i]->index_ = i; }
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);
  TimerPtr removeAt(std::size_t i);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<TimerPtr> heap_;  // min-heap on (when_, seq_); each timer knows its index
  std::uint64_t nextSeq_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool running_ = false;
  std::thread::id worker_;
};

namespace {

// Destroyed with the other statics at exit: from then on no callback starts,
// so none can touch an object that is already gone.
struct ExitGuard {
  TimerService* service;
  ~ExitGuard() { service->shutdown(); }
};

}  // namespace

TimerService& TimerService::get() {
  // Never destroyed: handles and contexts may still call in during exit, and
  // the worker thread is detached.
  static TimerService* service = new TimerService;
  static ExitGuard guard{service};
  return *service;
}

void TimerService::siftUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!earlier(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    place(i);
    place(parent);
    i = parent;
  }
}

void TimerService::siftDown(std::size_t i) {
  for (;;) {
    std::size_t best = i;
    std::size_t l = 2 * i + 1, r = l + 1;
    if (l < heap_.size() && earlier(heap_[l], heap_[best])) best = l;
    if (r < heap_.size() && earlier(heap_[r], heap_[best])) best = r;
    if (best == i) return;
    std::swap(heap_[i], heap_[best]);
    place(i);
    place(best);
    i = best;
  }
}

TimerPtr TimerService::removeAt(std::size_t i) {
  TimerPtr t = std::move(heap_[i]);
  t->index_ = Timer::notInHeap;
  if (i + 1 != heap_.size()) {
    heap_[i] = std::move(heap_.back());
    heap_.pop_back();
    place(i);
    Timer* moved = heap_[i].get();
    siftUp(i);
    siftDown(moved->index_);
  } else {
    heap_.pop_back();
  }
  return t;
}

bool TimerService::arm(const TimerPtr& t, Clock::time_point when) {
  std::unique_lock lk(mu_);
  bool wasPending = t->index_ != Timer::notInHeap;
  t->when_ = when;
  t->seq_ = nextSeq_++;
  if (wasPending) {
    std::size_t i = t->index_;
    siftUp(i);
    siftDown(t->index_);
  } else {
    heap_.push_back(t);
    place(heap_.size() - 1);
    siftUp(heap_.size() - 1);
  }
  if (!started_ && !stopping_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  bool first = t->index_ == 0;
  lk.unlock();
  // Only a new earliest deadline changes how long the worker should sleep.
  if (first) wake_.notify_one();
  return wasPending;
}

bool TimerService::cancel(Timer& t) {
  TimerPtr removed;  // released after the lock: its callback's captures may call back in
  {
    std::lock_guard lk(mu_);
    if (t.index_ == Timer::notInHeap) return false;
    removed = removeAt(t.index_);
  }
  return true;
}

std::size_t TimerService::pending() {
  std::lock_guard lk(mu_);
  return heap_.size();
}

void TimerService::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  wake_.notify_all();
  // Let a running callback finish, unless exit was called from inside one.
  if (std::this_thread::get_id() != worker_) idle_.wait(lk, [&] { return !running_; });
}

void TimerService::run() {
  std::unique_lock lk(mu_);
  worker_ = std::this_thread::get_id();
  while (!stopping_) {
    if (heap_.empty()) {
      wake_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    auto when = heap_.front()->when_;
    if (when > now) {
      // Sleep in slices so far-away deadlines never overflow the wait.
      constexpr auto slice = std::chrono::hours(1);
      wake_.wait_until(lk, when - now > slice ? now + slice : when);
      continue;
    }
    TimerPtr t = removeAt(0);
    running_ = true;
    lk.unlock();
    if (t->fn_) t->fn_();
    t.reset();  // may be the last reference; its captures die outside the lock
    lk.lock();
    running_ = false;
    idle_.notify_all();
  }
}

Timer::Timer(Tag, std::function<void()> f) : fn_(std::move(f)) {}

bool Timer::stop() { return TimerService::get().cancel(*this); }

bool Timer::reset(Clock::duration d) { return resetAt(deadlineAfter(d)); }

bool Timer::resetAt(Clock::time_point when) { return TimerService::get().arm(shared_from_this(), when); }

TimerPtr afterFunc(Clock::duration d, std::function<void()> f) { return afterFuncAt(deadlineAfter(d), std::move(f)); }

TimerPtr afterFuncAt(Clock::time_point when, std::function<void()> f) {
  auto t = std::make_shared<Timer>(Timer::Tag{}, std::move(f));
  TimerService::get().arm(t, when);
  return t;
}

std::size_t pendingTimerCount() { return TimerService::get().pending(); }

Clock::time_point deadlineAfter(Clock::duration d) {
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace quillmar::base
