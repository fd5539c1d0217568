#pragma once
// The network interfaces with their hardware addresses, and one UDP
// broadcast datagram: what saved PCs need of the system (Wake-on-LAN).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/lan.h"

namespace quillmar::platform {

std::vector<host::NetworkInterface> NetworkInterfaces();

// One datagram from fromIP (any port) to toIP:port, broadcasts allowed, sent
// within a second.
base::Result<void> SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                 std::span<const std::uint8_t> bytes);

}  // namespace quillmar::platform
