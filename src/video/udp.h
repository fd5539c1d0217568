#pragma once
// The loopback UDP socket FFmpeg sends RTP to. close() may come from any
// thread and ends a blocked receive(); the descriptor itself is released only
// with the object, so no other socket can take its number meanwhile. What
// differs between POSIX and Windows lives in udp_posix.cpp and udp_windows.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace quillmar::video {

struct Datagram {
  std::size_t size = 0;       // its whole length, even where the buffer cut it
  std::uint32_t address = 0;  // sender, host byte order
  std::uint16_t port = 0;
};

class LoopbackSocket {
 public:
  // Bound to 127.0.0.1 on a port the system chooses.
  static base::Result<std::shared_ptr<LoopbackSocket>> open(int receiveBuffer);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint16_t port() const;
  // One datagram into buffer; an error of kind closed once close() was called.
  base::Result<Datagram> receive(std::span<std::uint8_t> buffer);
  void close();

 private:
  struct Impl;
  explicit LoopbackSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::video
