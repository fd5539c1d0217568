// The Windows desktop's share of saved PCs: system.cpp lists the adapters
// and sends the datagram.
#include "platform/lan.h"
#include "platform/windows/desktop.h"

namespace quillmar::platform {

std::vector<host::NetworkInterface> WindowsDesktop::NetworkInterfaces() { return platform::NetworkInterfaces(); }

base::Result<void> WindowsDesktop::SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                         std::span<const std::uint8_t> bytes) {
  return platform::SendBroadcast(fromIP, toIP, port, bytes);
}

}  // namespace quillmar::platform
