#include "platform/addresses.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/ip.h"

namespace quillmar::platform {
namespace {

// An address and prefix length; nullopt unless both parse.
std::optional<base::IPAddress> parseWithPrefix(const std::string& entry) {
  auto slash = entry.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = base::parseIP(std::string_view(entry).substr(0, slash));
  if (!ip) return std::nullopt;
  int bits = -1;
  const char* first = entry.data() + slash + 1;
  const char* last = entry.data() + entry.size();
  auto [end, ec] = std::from_chars(first, last, bits);
  // The written form decides the limit: an IPv4-mapped IPv6 address has up to 128 bits.
  const int maxBits = entry.find(':') < slash ? 128 : 32;
  if (ec != std::errc() || end != last || first == last || bits < 0 || bits > maxBits) {
    return std::nullopt;
  }
  return ip;
}

}  // namespace

std::vector<std::string> chooseNetworkAddresses(const std::optional<std::string>& defaultRoute,
                                                const std::vector<std::string>& interfaces) {
  std::vector<std::string> out;
  auto keep = [&](const std::optional<base::IPAddress>& ip) {
    if (!ip || !ip->isIPv4() || !ip->isPrivate() || ip->isLoopback()) return;
    std::string text = ip->toString();  // IPv4-mapped IPv6 comes out dotted
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  if (defaultRoute) keep(base::parseIP(*defaultRoute));
  for (const auto& entry : interfaces) keep(parseWithPrefix(entry));
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

}  // namespace quillmar::platform
