/*
 * Reads the machine's network interfaces from getifaddrs and sends one UDP broadcast datagram from
 * a chosen local IPv4 address. NetworkInterfaces merges the per-address entries into one record
 * per interface name. It takes hardware addresses from packet entries, and IP addresses with their
 * prefix lengths from IPv4 and IPv6 entries. maskBits turns each netmask into that prefix length.
 * The LinuxDesktop methods only forward to these free functions.
 */
#include "platform/lan.h"
#include "platform/linux/desktop.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace quillmar::platform {

namespace {

int maskBits(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

std::vector<host::NetworkInterface> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // getifaddrs lists each address on its own entry; gather them by name.
  std::map<std::string, host::NetworkInterface> byName;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto& out = byName[i->ifa_name];
    // Each entry of an interface rewrites the flag, so the last entry seen for that name decides
    // it. An entry with no address still creates the interface record.
    out.up = (i->ifa_flags & IFF_UP) != 0;
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // Copies sll_halen bytes of the link-layer address, for example six for Ethernet.
      out.hardware.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (family == AF_INET || family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* a = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      inet_ntop(family, a, text, sizeof text);
      out.addresses.push_back({text, maskBits(i->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  std::vector<host::NetworkInterface> interfaces;
  // The map hands the interfaces back sorted by name.
  for (auto& [name, i] : byName) interfaces.push_back(std::move(i));
  return interfaces;
}

base::Result<void> SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                 std::span<const std::uint8_t> bytes) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, fromIP.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, toIP.c_str(), &to.sin_addr) != 1)
    return base::fail("wake address is not IPv4");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("wake socket: ") + std::strerror(errno));
  const int on = 1;
  // A one-second send timeout keeps sendto from blocking longer than that.
  const timeval limit{1, 0};
  std::string error;
  // Binding to fromIP makes the datagram leave from that address. The first failing step stops the
  // chain, and a send of fewer bytes than given also counts as a failure.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          static_cast<ssize_t>(bytes.size()))
    error = std::string("wake send: ") + std::strerror(errno);
  // The socket is closed on both paths before any error is returned.
  close(fd);
  if (!error.empty()) return base::fail(error);
  return {};
}

std::vector<host::NetworkInterface> LinuxDesktop::NetworkInterfaces() { return platform::NetworkInterfaces(); }

base::Result<void> LinuxDesktop::SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                         std::span<const std::uint8_t> bytes) {
  return platform::SendBroadcast(fromIP, toIP, port, bytes);
}

}  // namespace quillmar::platform
