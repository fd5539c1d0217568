#include "rtc/task_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillmar::rtc {

struct TaskThread::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t maxQueued = 0;
  bool stopping = false;
  bool ended = false;
  bool claimed = false;  // one stop() joins or detaches the thread
  std::thread thread;
  std::thread::id id;
};

namespace {

void run(const std::shared_ptr<TaskThread::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
    if (s->stopping) break;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state is released off the lock too
    lock.lock();
  }
  s->tasks.clear();
  s->ended = true;
  s->cv.notify_all();
}

}  // namespace

TaskThread::TaskThread(std::size_t maxQueued) : state_(std::make_shared<State>()) {
  state_->maxQueued = maxQueued;
  // The thread keeps the state alive: a thread detached by a destructor
  // running on it outlives this object.
  state_->thread = std::thread([s = state_] { run(s); });
  state_->id = state_->thread.get_id();
}

TaskThread::~TaskThread() { finish(true); }

bool TaskThread::post(std::function<void()> task, bool force) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    if (!force && state_->tasks.size() >= state_->maxQueued) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

bool TaskThread::isCurrent() const { return std::this_thread::get_id() == state_->id; }

void TaskThread::stop() { finish(false); }

void TaskThread::finish(bool destroying) {
  std::deque<std::function<void()>> dropped;
  const bool current = isCurrent();
  bool claim = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    // The thread cannot join itself: a stop from inside a task leaves the
    // join to the next stop from elsewhere or to the destructor, so the
    // thread is gone before its owner is. Only a destructor running on the
    // thread itself detaches it.
    if (!current || destroying) {
      claim = !state_->claimed;
      state_->claimed = true;
    }
  }
  state_->cv.notify_all();
  dropped.clear();
  if (current) {
    if (claim) state_->thread.detach();
    return;
  }
  if (claim) {
    state_->thread.join();
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

}  // namespace quillmar::rtc
