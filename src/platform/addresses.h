#pragma once
// Which of this computer's addresses to offer, decided alike on every system.

#include <optional>
#include <string>
#include <vector>

namespace quillmar::platform {

// Private IPv4 addresses, best first, never empty (127.0.0.1 when there is
// none). defaultRoute: the local address of a UDP socket connected towards
// the default route, if any. interfaces: every interface address as
// "address/prefix", in the system's order.
std::vector<std::string> chooseNetworkAddresses(const std::optional<std::string>& defaultRoute,
                                                const std::vector<std::string>& interfaces);

}  // namespace quillmar::platform
