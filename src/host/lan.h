#pragma once
// The PC's own LAN (its hardware address and IPv4 network) for saved records,
// and the Wake-on-LAN packet sent on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::host {

using MAC = std::array<std::uint8_t, 6>;

// One network interface as the system lists it.
struct NetworkInterface {
  bool up = false;
  std::vector<std::uint8_t> hardware;  // 6 bytes for Ethernet and Wi-Fi
  struct Address {
    std::string ip;  // as text, IPv4 or IPv6
    int prefix = 0;
  };
  std::vector<Address> addresses;
};

struct LAN {
  MAC mac{};
  std::array<std::uint8_t, 4> network{};  // host bits zero
  int prefix = 0;

  std::string macText() const;    // "aa:bb:cc:dd:ee:ff"
  std::string cidr() const;       // "192.168.1.0/24"
  std::string broadcast() const;  // "192.168.1.255"
  bool contains(const std::array<std::uint8_t, 4>& address) const;
};

// The LAN of ip (a private IPv4 address) among the interfaces that are up and
// have a 6-byte hardware address; nullopt when none carries it.
std::optional<LAN> localLAN(std::string_view ip, const std::vector<NetworkInterface>& interfaces);

// Pairs of hex digits split by ":" or "-", or groups of four split by ".".
std::optional<MAC> parseMAC(std::string_view text);

inline constexpr std::uint16_t wakePort = 9;
inline constexpr std::string_view wakeTargetText = "wake requires a saved target on this LAN";

// Six 0xFF bytes, then the address 16 times.
std::array<std::uint8_t, 102> magicPacket(const MAC& mac);

}  // namespace quillmar::host
