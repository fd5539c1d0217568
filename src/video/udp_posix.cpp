#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "video/udp.h"

namespace quillmar::video {

struct LoopbackSocket::Impl {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
};

LoopbackSocket::LoopbackSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackSocket::~LoopbackSocket() { ::close(impl_->fd); }

base::Result<std::shared_ptr<LoopbackSocket>> LoopbackSocket::open(int receiveBuffer) {
  auto sysError = [](const char* what) { return base::fail(std::string(what) + ": " + std::strerror(errno)); };
  // Close-on-exec: FFmpeg, started right after, must not hold our end.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return sysError("rtp socket failed");
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  // The object is built before the remaining setup, so every later early return destroys it and
  // its destructor closes fd.
  std::shared_ptr<LoopbackSocket> s(new LoopbackSocket(std::move(impl)));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    return sysError("rtp socket buffer failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays zero from the value-initialisation, so bind takes any free port and getsockname
  // reads the chosen one back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sysError("rtp socket bind failed");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sysError("rtp socket address failed");
  s->impl_->port = ntohs(addr.sin_port);
  return s;
}

std::uint16_t LoopbackSocket::port() const { return impl_->port; }

base::Result<Datagram> LoopbackSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC, Linux returns the datagram's real length even when it exceeded the buffer,
    // which is what Datagram::size promises.
    const ssize_t n =
        recvfrom(impl_->fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    // Checked before n, so a wake caused by shutdown is reported as closed whatever recvfrom
    // returned.
    if (impl_->closed.load()) return base::fail("rtp socket closed", base::ErrorKind::closed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("rtp socket read failed: " + std::string(std::strerror(errno)));
    return Datagram{static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  }
}

void LoopbackSocket::close() {
  impl_->closed.store(true);
  // Shutting down wakes a receive blocked in another thread (closing the
  // descriptor would not); Linux reports ENOTCONN for an unconnected UDP
  // socket but wakes the reader all the same.
  shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace quillmar::video
