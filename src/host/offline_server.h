#pragma once
// The PC's own web servers of offline pairing, on the configured address: the
// secure server (the web app, "/api/config" and the session's WebSocket) and
// the plain certificate server. They run on one thread of their own and call
// back into the service only through the functions of their config.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/local_identity.h"
#include "host/session.h"

namespace quillmar::host {

// The WebSocket of one offline session, once upgraded. Every call may come
// from any thread.
class offlineSocket : public controlConn {
 public:
  // The next message. Blocks until one arrives; a binary message, an
  // oversized one, a closed socket or a stopped server is an error.
  virtual base::Result<std::string> read() = 0;
};

struct OfflineServerConfig {
  std::string ip;
  int securePort = 0;
  int certificatePort = 0;
  Identity identity;
  std::filesystem::path assets;
  // May a WebSocket attempt from this address (no port) go on?
  std::function<bool(const std::string& address)> allowAttempt;
  // An upgraded socket; the callee owns it from here on.
  std::function<void(std::shared_ptr<offlineSocket>)> onSession;
  // The servers stopped on their own: the error says why.
  std::function<void(const base::Error&)> onFailed;
};

class OfflineServers {
 public:
  // Listens on both ports and starts serving; the errors name the port.
  static base::Result<std::unique_ptr<OfflineServers>> start(OfflineServerConfig config);
  virtual ~OfflineServers() = default;
  // Stops both servers at once, closing every connection. Safe to call more
  // than once and from any thread.
  virtual void close() = 0;
};

}  // namespace quillmar::host
