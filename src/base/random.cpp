/*
 * Fills buffers with bytes from the operating system's random source, looping until every byte is
 * written. It stops the process through fatal if the source fails. randomBytes allocates a vector
 * of the requested size and fills it through secureRandom.
 */
#include "base/random.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/fatal.h"

namespace quillmar::base {

void secureRandom(std::span<std::uint8_t> out) {
#ifdef _WIN32
  // The system-preferred generator; one call takes at most ULONG bytes.
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Caps each request at 2^30 bytes so the count fits in ULONG.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    if (BCryptGenRandom(nullptr, out.data() + filled, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      fatal("system random source unavailable");
    }
    filled += n;
  }
#else
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // A call interrupted by a signal is retried, not treated as failure.
      if (errno == EINTR) continue;
      fatal("system random source unavailable");
    }
    if (n == 0) fatal("system random source unavailable");
    filled += static_cast<std::size_t>(n);
  }
#endif
}

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  secureRandom(out);
  return out;
}

}  // namespace quillmar::base
