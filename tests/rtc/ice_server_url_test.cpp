/*
 * Checks that parseIceServerUrl reads the scheme, the optional transport query and the optional
 * port, including bracketed IPv6 hosts whose brackets are removed, and that it refuses anything
 * malformed.
 */
#include "rtc/ice_server_url.h"

#include <gtest/gtest.h>

namespace quillmar::rtc {
namespace {

TEST(IceServerUrl, ReadsSchemeTransportHostAndPort) {
  struct Case {
    const char* url;
    bool turn, udp, tls;
    const char* host;
    std::uint16_t port;
  };
  for (const auto& c : {
           // Without a port, stun and turn take the standard 3478 and turns takes 5349. udp is
           // false both for transport=tcp and for every turns URL.
           Case{"stun:stun.example.org", false, true, false, "stun.example.org", 3478},
           Case{"turn:203.0.113.7:3479?transport=udp", true, true, false, "203.0.113.7", 3479},
           Case{"turn:turn.example.org?transport=tcp", true, false, false, "turn.example.org", 3478},
           Case{"turns:turn.example.org", true, false, true, "turn.example.org", 5349},
           Case{"turns:turn.example.org:443?transport=tcp", true, false, true, "turn.example.org", 443},
           Case{"turn:[2001:db8::1]:3480", true, true, false, "2001:db8::1", 3480},
           Case{"turns:[2001:db8::1]", true, false, true, "2001:db8::1", 5349},
       }) {
    SCOPED_TRACE(c.url);
    auto u = parseIceServerUrl(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->turn, c.turn);
    EXPECT_EQ(u->udp, c.udp);
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(IceServerUrl, RefusesWhatIsNoServer) {
  // Refused: a different scheme, an empty host, a port that is empty, zero, above 65535 or not
  // numeric, an unclosed bracket, a bracket followed by no colon, and empty brackets.
  for (const char* url : {"https://turn.example.org", "turn:", "turn:host:", "turn:host:0", "turn:host:65536",
                          "turn:host:12a", "turn:[2001:db8::1", "turn:[2001:db8::1]3478", "turn:[]:3478", "turn::3478"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseIceServerUrl(url));
  }
}

}  // namespace
}  // namespace quillmar::rtc
