#pragma once
// The FFmpeg child process: started hidden in its own folder with no
// standard input and its output discarded, killed on request from any
// thread, and waited for by one thread. What differs between POSIX and
// Windows lives in process_posix.cpp and process_windows.cpp.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::video {

class ChildProcess {
 public:
  // `program` is an absolute path in UTF-8; `args` follow it.
  static base::Result<std::shared_ptr<ChildProcess>> start(const std::string& program,
                                                           const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the process at once; harmless once it has exited. Any thread.
  void kill();
  // Blocks until the process exits: no error for exit status 0. One caller.
  base::Result<void> wait();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::video
