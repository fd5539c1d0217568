#pragma once
// A helper process for tests: started with pipes on stdin and stdout, it is
// told to stop by closing its stdin and is waited for on destruction. Every
// wait is bounded, so a stuck helper fails its test instead of hanging it.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/line_reader.h"

extern char** environ;

namespace quillmar::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    wait();
    if (stdout_ >= 0) close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 && stdout_ >= 0; }
  pid_t pid() const { return pid_; }

  // Writes text to the child's stdin.
  bool write(const std::string& text) {
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Closes the child's stdin and waits for it; its exit code, or -1. A child
  // still running after `grace` is killed.
  int wait(std::chrono::milliseconds grace = std::chrono::seconds(20)) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool killed = done == 0;
    if (killed) {
      kill(pid_, SIGKILL);
      done = waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done > 0 && !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // One line of the child's output without its newline; empty at the end of
  // the output or when no whole line came within `within` (then timedOut()).
  std::string readLine(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return lines_.next(
        [this](char* buffer, std::size_t size, int waitMs) -> long {
          if (stdout_ < 0) return 0;
          pollfd p{stdout_, POLLIN, 0};
          const int ready = poll(&p, 1, waitMs);
          if (ready < 0 && errno != EINTR) return 0;
          if (ready <= 0) return -1;
          const ssize_t n = ::read(stdout_, buffer, size);
          if (n < 0 && errno == EINTR) return -1;
          return n < 0 ? 0 : n;
        },
        within);
  }
  bool timedOut() const { return lines_.timedOut(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  LineReader lines_;
};

}  // namespace quillmar::testing
