#pragma once
// A connection request waiting for the user, and one connected controller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace quillmar::host {

// Message kinds for `send`: a JSON text message, or (WebSocket only) binary.
inline constexpr int textMessage = 1;
inline constexpr int binaryMessage = 2;

// Both control paths, WebRTC and the offline WebSocket: the answer to a
// message that cannot be decoded, and how many messages a controller may
// send in one second before its session ends.
inline constexpr const char* unsupportedMessage = "Unsupported control message.";
inline constexpr int controlRateLimit = 200;

// The control path of an offline-pairing session (a WebSocket); the local
// server implements it.
class controlConn {
 public:
  virtual ~controlConn() = default;
  virtual base::Result<void> writeText(const nlohmann::json& value, std::chrono::steady_clock::time_point deadline) = 0;
  virtual base::Result<void> writeBinary(const std::string& bytes, std::chrono::steady_clock::time_point deadline) = 0;
  virtual void close() = 0;
};

class fileChannel;  // host/files.h

struct pending {
  bool sharesScreen = false;
  bool worldwide = false;
  std::string id;
  std::string name;
  base::Chan<bool> decision{1};
  // Guarded by the service's mu.
  bool revoked = false;
  bool decided = false;
  bool canTrust = false;
  bool trust = false;
};

struct session {
  bool sharesScreen = false;
  bool worldwide = false;
  std::shared_ptr<controlConn> conn;
  std::string name;
  base::ContextPtr ctx;
  base::CancelFn cancel;
  std::mutex write;
  std::function<base::Result<void>(int kind, const nlohmann::json& value)> transmit;
  std::function<void()> closeFn;
  std::string account;
  std::string savedID;
  bool trustedRejoin = false;  // set before the session becomes active
  std::atomic<std::shared_ptr<fileChannel>> files;
  // Timer and transport callbacks never wait for the input lock, which a
  // slow desktop call may hold for seconds: they leave their work here and
  // wake the session's own loop, which does it (doWokenWork).
  std::atomic<std::uint64_t> leaseRanOut{0};  // the generation of a lease that ran out
  std::atomic<bool> connectionDropped{false};
  base::Chan<bool> wake{1};
  // Guarded by the service's input lock.
  base::TimerPtr inputLease;
  std::uint64_t leaseGeneration = 0;
  std::set<std::string> leasedButtons;
  // Guarded by write.
  std::map<uintptr_t, std::string> displayIDs;
};

}  // namespace quillmar::host
