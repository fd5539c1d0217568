/*
 * Answers the system questions asked before the host starts: which local addresses to offer, where
 * per-user data lives, and whether another copy already holds the instance lock. NetworkAddresses
 * passes the address the default route would use, plus every interface address, to
 * chooseNetworkAddresses. DataDirectory resolves the environment and the passwd entry, then leaves
 * the path rule to dataDirectoryFor. SingleInstance takes an flock on a lock file and returns an
 * InstanceLock that holds its descriptor.
 */
#include "platform/linux/system.h"
#include "platform/lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>


namespace quillmar::platform {
namespace {

std::optional<std::string> defaultRouteAddress() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // The destination only steers route selection. Without any IPv4 route, connect fails and the
  // function returns nullopt.
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<std::string> out;
  // connect() on UDP only picks a route and a local address; nothing is sent.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      out = text;
    }
  }
  close(fd);
  return out;
}

// Every address of every interface as "ip/prefix".
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  for (const auto& i : NetworkInterfaces())
    for (const auto& a : i.addresses) out.push_back(a.ip + "/" + std::to_string(a.prefix));
  return out;
}

}  // namespace

std::vector<std::string> NetworkAddresses() { return chooseNetworkAddresses(defaultRouteAddress(), interfaceAddresses()); }

// Example: an empty XDG value and home /home/a give /home/a/.local/share/Quillmar/data. With both
// empty, base stays empty and the result is the relative path Quillmar/data.
std::string dataDirectoryFor(const std::string& xdgDataHome, const std::string& home) {
  std::filesystem::path base;
  // A relative XDG path is invalid by the XDG rules and is ignored.
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
    base = xdgDataHome;
  } else if (!home.empty()) {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return (base / "Quillmar" / "data").string();
}

std::string DataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string homeText = home ? home : "";
  // An unset or empty HOME falls back to the passwd entry of the real user id.
  if (homeText.empty()) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) homeText = pw->pw_dir;
  }
  return dataDirectoryFor(xdg ? xdg : "", homeText);
}

// The source is left with fd -1 so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), alreadyRunning_(o.alreadyRunning_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // Closes any descriptor this lock already held, which drops its flock, before taking over the
    // other one.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    alreadyRunning_ = o.alreadyRunning_;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

base::Result<InstanceLock> SingleInstance(const std::string& directory) {
  std::string dir = directory;
  if (dir.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
      dir = runtime;
    } else {
      dir = DataDirectory();
      std::error_code ec;
      // Errors are ignored here; a missing directory makes the open below fail instead.
      std::filesystem::create_directories(dir, ec);
    }
  }
  std::string path = (std::filesystem::path(dir) / "quillmar.lock").string();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("instance lock unavailable");
  // flock is tied to the open file, so even a second open in this process
  // sees the first one's lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    // When another process holds the lock, no descriptor is kept and alreadyRunning is set, and
    // this is still a success result. Any other flock error fails.
    if (e == EWOULDBLOCK) return InstanceLock(-1, true);
    return base::fail("instance lock unavailable");
  }
  return InstanceLock(fd, false);
}

}  // namespace quillmar::platform
