#pragma once
// Windows: a test's link to a Linux helper (the browser driver, a relay) is a
// TCP connection to a line server that the Linux side runs beside it, since a
// Wine program cannot start a Linux one. It offers what ChildProcess offers
// the Linux build: lines out, lines in, bounded waits.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "support/line_reader.h"

namespace quillmar::testing {

class TcpLines {
 public:
  // "host:port"
  explicit TcpLines(const std::string& endpoint) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    winsock_ = true;
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(endpoint.substr(0, colon).c_str(), endpoint.substr(colon + 1).c_str(), &hints, &found) != 0)
      return;
    socket_ = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket_ != INVALID_SOCKET && ::connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
    freeaddrinfo(found);
  }
  ~TcpLines() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (winsock_) WSACleanup();
  }
  TcpLines(const TcpLines&) = delete;
  TcpLines& operator=(const TcpLines&) = delete;

  bool started() const { return socket_ != INVALID_SOCKET; }

  bool write(const std::string& text) {
    std::size_t sent = 0;
    while (socket_ != INVALID_SOCKET && sent < text.size()) {
      const int n = ::send(socket_, text.data() + sent, static_cast<int>(text.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == text.size();
  }

  // As ChildProcess::readLine: empty at the end or after `within` (timedOut()).
  std::string readLine(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return lines_.next(
        [this](char* buffer, std::size_t size, int waitMs) -> long {
          if (socket_ == INVALID_SOCKET) return 0;
          WSAPOLLFD p{socket_, POLLRDNORM, 0};
          const int ready = WSAPoll(&p, 1, waitMs);
          if (ready < 0) return 0;
          if (ready == 0) return -1;
          const int n = ::recv(socket_, buffer, static_cast<int>(size), 0);
          return n < 0 ? 0 : n;
        },
        within);
  }
  bool timedOut() const { return lines_.timedOut(); }

 private:
  bool winsock_ = false;  // WSAStartup succeeded: WSACleanup is owed
  SOCKET socket_ = INVALID_SOCKET;
  LineReader lines_;
};

}  // namespace quillmar::testing
