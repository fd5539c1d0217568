#pragma once
// One thread that runs posted tasks in order: the transport thread of a peer
// connection, where DTLS records are decrypted and SCTP does its work, so that
// the ICE loop only hands packets over and never waits for either.

#include <cstddef>
#include <functional>
#include <memory>

namespace quillmar::rtc {

class TaskThread {
 public:
  // At most maxQueued tasks wait; more are refused, like a full socket buffer
  // drops datagrams (the protocols above retransmit).
  explicit TaskThread(std::size_t maxQueued = 8192);
  ~TaskThread();  // stop()
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // False when the queue is full or the thread has stopped. A forced task is
  // queued even when the queue is full (for the few that must not be lost).
  bool post(std::function<void()> task, bool force = false);
  // Whether the caller is running on this thread.
  bool isCurrent() const;

  // Runs no task after the current one and drops the rest; waits for the
  // thread to end unless called from it (it then ends after the current
  // task). Idempotent.
  void stop();

  struct State;

 private:
  void finish(bool destroying);

  std::shared_ptr<State> state_;
};

}  // namespace quillmar::rtc
