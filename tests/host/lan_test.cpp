// The PC's LAN from its interfaces, MAC notations and the wake packet.
#include <gtest/gtest.h>

#include "host/lan.h"

namespace quillmar::host {
namespace {

const std::vector<std::uint8_t> ether{0x01, 0x23, 0x45, 0x67, 0x89, 0xab};

TEST(LocalLAN, FoundOnlyOnAnUpInterfaceWithAHardwareAddress) {
  const std::vector<NetworkInterface> interfaces{
      {true, {}, {{"127.0.0.1", 8}}},                                // loopback: no hardware address
      {false, ether, {{"192.168.7.20", 24}}},                        // down
      {true, {1, 2, 3, 4, 5, 6, 7, 8}, {{"10.1.2.3", 8}}},           // 8-byte hardware address
      {true, ether, {{"fe80::1", 64}, {"192.168.1.20", 24}}},        // the LAN
      {true, {9, 9, 9, 9, 9, 9}, {{"172.20.5.9", 12}}},
  };
  const struct {
    const char* ip;
    std::optional<std::string> cidr, mac, broadcast;
  } cases[] = {
      {"192.168.1.20", "192.168.1.0/24", "01:23:45:67:89:ab", "192.168.1.255"},
      {"::ffff:192.168.1.20", "192.168.1.0/24", "01:23:45:67:89:ab", "192.168.1.255"},
      {"172.20.5.9", "172.16.0.0/12", "09:09:09:09:09:09", "172.31.255.255"},
      {"192.168.7.20", std::nullopt, std::nullopt, std::nullopt},  // its interface is down
      {"10.1.2.3", std::nullopt, std::nullopt, std::nullopt},
      {"192.168.1.21", std::nullopt, std::nullopt, std::nullopt},  // nobody carries it
      {"127.0.0.1", std::nullopt, std::nullopt, std::nullopt},     // not private
      {"8.8.8.8", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto lan = localLAN(c.ip, interfaces);
    ASSERT_EQ(lan.has_value(), c.cidr.has_value());
    if (!lan) continue;
    EXPECT_EQ(lan->cidr(), *c.cidr);
    EXPECT_EQ(lan->macText(), *c.mac);
    EXPECT_EQ(lan->broadcast(), *c.broadcast);
  }
}

TEST(ParseMAC, UsualNotations) {
  const MAC want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  for (const char* text : {"01:23:45:67:89:ab", "01-23-45-67-89-AB", "0123.4567.89ab"}) {
    EXPECT_EQ(parseMAC(text), want) << text;
  }
  for (const char* text : {"", "01:23:45:67:89", "01:23:45:67:89:ab:cd", "01:23-45:67:89:ab", "0g:23:45:67:89:ab",
                           "0123.4567.89a", "01234567.89ab"}) {
    EXPECT_FALSE(parseMAC(text)) << text;
  }
}

TEST(MagicPacket, SixOnesThenTheAddressSixteenTimes) {
  const auto p = magicPacket({0x01, 0x23, 0x45, 0x67, 0x89, 0xab});
  ASSERT_EQ(p.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (std::size_t i = 6; i < p.size(); ++i) EXPECT_EQ(p[i], ether[(i - 6) % 6]) << i;
}

}  // namespace
}  // namespace quillmar::host
