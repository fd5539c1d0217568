#pragma once
// Lines out of a byte stream (a child's stdout, a socket), each awaited with
// a deadline so that a stuck peer fails a test instead of hanging it.

#include <chrono>
#include <string>
#include <utility>

namespace quillmar::testing {

class LineReader {
 public:
  // readSome(buffer, size, waitMs) returns the bytes it read, 0 at the end of
  // the stream, or -1 when none came within waitMs. The next line without its
  // newline; empty at the end (the rest first) or after `within` (timedOut()).
  template <typename ReadSome>
  std::string next(ReadSome&& readSome, std::chrono::milliseconds within) {
    timedOut_ = false;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::exchange(buffer_, {});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return {};
      }
      char chunk[4096];
      const long n = readSome(chunk, sizeof chunk, static_cast<int>(left.count()));
      if (n == 0) ended_ = true;
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool timedOut() const { return timedOut_; }

 private:
  std::string buffer_;
  bool ended_ = false;
  bool timedOut_ = false;
};

}  // namespace quillmar::testing
