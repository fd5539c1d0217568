#pragma once
// The small system queries the application needs before the host starts:
// addresses to offer, where data lives, and whether a copy already runs.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/addresses.h"

namespace quillmar::platform {

// Private IPv4 addresses, best first, never empty (chooseNetworkAddresses).
std::vector<std::string> NetworkAddresses();

// $XDG_DATA_HOME when absolute (else ~/.local/share), then "Quillmar/data".
std::string DataDirectory();
std::string dataDirectoryFor(const std::string& xdgDataHome, const std::string& home);

// Holds the per-user instance lock while it lives. The kernel drops the lock
// when the process ends, however it ends.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd, bool alreadyRunning) : fd_(fd), alreadyRunning_(alreadyRunning) {}
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock();

  // Another copy holds the lock; this one should not run.
  bool alreadyRunning() const { return alreadyRunning_; }

 private:
  int fd_ = -1;
  bool alreadyRunning_ = false;
};

// Lock file "quillmar.lock" in $XDG_RUNTIME_DIR, else in DataDirectory()
// (created if needed). directory overrides both, for tests.
base::Result<InstanceLock> SingleInstance(const std::string& directory = {});

}  // namespace quillmar::platform
