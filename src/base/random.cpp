#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/fatal.h"

namespace quillmar::base {

void secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("system random source unavailable");
    }
    if (n == 0) fatal("system random source unavailable");
    filled += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  secureRandom(out);
  return out;
}

}  // namespace quillmar::base
