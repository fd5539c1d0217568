#pragma once
// The HTTPS front of the service: the only part that knows about sockets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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
};

// Serves api until SIGINT or SIGTERM (or the end of stdin, when asked).
// onListening gets the bound port once connections are accepted; onSweep
// runs every sweepEvery.
base::Result<void> runServer(const ServerConfig& config, const Api& api,
                             const std::function<void(std::uint16_t port)>& onListening,
                             const std::function<void()>& onSweep);

}  // namespace quillmar::relay
