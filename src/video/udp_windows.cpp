#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

#include "video/udp.h"

namespace quillmar::video {

namespace {

std::string wsaText(const char* what) { return std::string(what) + ": error " + std::to_string(WSAGetLastError()); }

}  // namespace

// A blocked recvfrom cannot be woken safely from another thread, so the
// socket signals an event and receive() waits on it together with a second
// event that close() sets.
struct LoopbackSocket::Impl {
  bool winsock = false;
  SOCKET s = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  WSAEVENT closing = WSA_INVALID_EVENT;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
};

LoopbackSocket::LoopbackSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackSocket::~LoopbackSocket() {
  if (impl_->s != INVALID_SOCKET) closesocket(impl_->s);
  if (impl_->readable != WSA_INVALID_EVENT) WSACloseEvent(impl_->readable);
  if (impl_->closing != WSA_INVALID_EVENT) WSACloseEvent(impl_->closing);
  if (impl_->winsock) WSACleanup();
}

base::Result<std::shared_ptr<LoopbackSocket>> LoopbackSocket::open(int receiveBuffer) {
  auto impl = std::make_unique<Impl>();
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return base::fail("winsock could not be started");
  impl->winsock = true;
  std::shared_ptr<LoopbackSocket> sock(new LoopbackSocket(std::move(impl)));
  Impl& i = *sock->impl_;
  // Not inheritable: FFmpeg, started right after, must not hold our end.
  i.s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (i.s == INVALID_SOCKET) return base::fail(wsaText("rtp socket failed"));
  if (setsockopt(i.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer) !=
      0) {
    return base::fail(wsaText("rtp socket buffer failed"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(i.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(wsaText("rtp socket bind failed"));
  int len = sizeof addr;
  if (getsockname(i.s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::fail(wsaText("rtp socket address failed"));
  }
  i.port = ntohs(addr.sin_port);
  i.readable = WSACreateEvent();
  i.closing = WSACreateEvent();
  if (i.readable == WSA_INVALID_EVENT || i.closing == WSA_INVALID_EVENT)
    return base::fail(wsaText("rtp socket event failed"));
  if (WSAEventSelect(i.s, i.readable, FD_READ) != 0) return base::fail(wsaText("rtp socket event failed"));
  return sock;
}

std::uint16_t LoopbackSocket::port() const { return impl_->port; }

base::Result<Datagram> LoopbackSocket::receive(std::span<std::uint8_t> buffer) {
  Impl& i = *impl_;
  for (;;) {
    if (i.closed.load()) return base::fail("rtp socket closed", base::ErrorKind::closed);
    sockaddr_in from{};
    int len = sizeof from;
    const int n = recvfrom(i.s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) return Datagram{static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    const int error = WSAGetLastError();
    // Too long for the buffer: the caller only needs to know it was longer.
    if (error == WSAEMSGSIZE) return Datagram{buffer.size() + 1, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    // No reply of ours can bounce, but Windows reports an ICMP error on the next read.
    if (error == WSAECONNRESET) continue;
    if (error != WSAEWOULDBLOCK) return base::fail("rtp socket read failed: error " + std::to_string(error));
    WSAEVENT events[] = {i.readable, i.closing};
    const DWORD which = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (which == WSA_WAIT_FAILED) return base::fail(wsaText("rtp socket wait failed"));
    WSAResetEvent(i.readable);
  }
}

void LoopbackSocket::close() {
  impl_->closed.store(true);
  WSASetEvent(impl_->closing);
}

}  // namespace quillmar::video
