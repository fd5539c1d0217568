#pragma once
// Waits for a group of tasks to finish: add() before starting each, done()
// when each ends, wait() for all.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmar::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int n = 1);  // a counter below zero aborts: it is a bookkeeping bug
  void done() { add(-1); }
  void wait();
  bool waitFor(std::chrono::steady_clock::duration d);  // true if the counter reached zero

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace quillmar::base
