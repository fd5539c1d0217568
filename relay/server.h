#pragma once
// The HTTPS front of the service: the only part that knows about sockets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/api.h"

namespace quillmar::relay {

struct ServerConfig {
  std::string ip;
  std::uint16_t port = 0;  // 0 picks a free one
  std::filesystem::path certFile, keyFile;
  bool stopOnStdinClose = false;
  unsigned threads = 2;
  std::chrono::seconds idleTimeout{30};
  std::chrono::seconds sweepEvery{30};
  std::size_t connectionLimit = 8192;
  // One client address (an IPv6 /64 counts as one).
  std::size_t connectionsPerAddress = 64;
  // A connection ends after this long or this many requests, whichever
  // comes first, so no client keeps a slot by trickling requests.
  std::chrono::seconds connectionLifetime{600};
  std::size_t requestsPerConnection = 1000;
  // Threads for the requests that touch files, and how many such requests
  // may wait for them before the service answers that it is busy.
  unsigned fileThreads = 2;
  std::size_t fileQueueLimit = 256;
};

// The security headers every answer carries, refusals included.
inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view strictTransportSecurity = "max-age=31536000";

// Serves api until SIGINT or SIGTERM (or the end of stdin, when asked).
// onListening gets the bound port once connections are accepted; onSweep
// runs every sweepEvery.
base::Result<void> runServer(const ServerConfig& config, const Api& api,
                             const std::function<void(std::uint16_t port)>& onListening,
                             const std::function<void()>& onSweep);

}  // namespace quillmar::relay
