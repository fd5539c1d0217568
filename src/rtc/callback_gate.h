#pragma once
// Lets an object promise "no callback after close() returns" while callbacks
// run on threads it does not own, including close() called from inside one of
// its own callbacks.

#include <condition_variable>
#include <mutex>

namespace quillmar::rtc {

class CallbackGate {
 public:
  // Holds the gate open for one callback; test with operator bool.
  class Scope {
   public:
    explicit Scope(CallbackGate& g) : gate_(g), entered_(g.enter()) {}
    ~Scope() {
      if (entered_) gate_.exit();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    CallbackGate& gate_;
    bool entered_;
  };

  // After close() no scope enters. Waits for the callbacks running on other
  // threads; those on this thread (close from a callback) are not waited for.
  void close();
  bool closed() const;

 private:
  bool enter();
  void exit();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int active_ = 0;
};

}  // namespace quillmar::rtc
