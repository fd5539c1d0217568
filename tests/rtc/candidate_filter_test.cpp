/*
 * Tests the same-network rule that decides which remote addresses a peer will talk to, and the
 * candidate check built on it. The first test runs each address pair through the plain predicate
 * sameNetworkPeer and through the closure that sameNetworkFilter builds from the local address,
 * and expects both to agree. The second test parses full ICE candidate lines with
 * sdp::parseCandidate and hands each to usableRemoteCandidate along with a filter built for a
 * private local address.
 */
#include "rtc/candidate_filter.h"

#include <gtest/gtest.h>

namespace quillmar::rtc {
namespace {

// Parses the text. On a parse failure it records a test failure that names the text, then returns
// a default IPAddress so the rest of the case still runs.
base::IPAddress ip(const char* text) {
  auto a = base::parseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(base::IPAddress{});
}

TEST(CandidateFilter, SameNetworkRule) {
  const struct {
    const char* remote;
    const char* local;
    bool accepted;
  } cases[] = {
      {"10.0.0.5", "192.168.1.10", true},
      {"10.255.255.255", "192.168.1.10", true},
      {"172.16.0.1", "192.168.1.10", true},
      {"172.31.255.254", "192.168.1.10", true},
      {"172.32.0.1", "192.168.1.10", false},
      {"172.15.255.255", "192.168.1.10", false},
      {"192.168.0.1", "10.77.0.1", true},
      {"192.169.0.1", "10.77.0.1", false},
      {"::ffff:192.168.0.1", "10.77.0.1", true},  // IPv4-mapped counts as IPv4
      {"8.8.8.8", "192.168.1.10", false},
      {"203.0.113.7", "192.168.1.10", false},
      {"100.64.0.1", "192.168.1.10", false},      // carrier-grade NAT is not private
      {"169.254.1.1", "192.168.1.10", false},
      {"0.0.0.0", "192.168.1.10", false},
      {"255.255.255.255", "192.168.1.10", false},
      {"fd00::1", "192.168.1.10", false},          // private IPv6 is not IPv4
      {"fe80::1", "192.168.1.10", false},
      {"127.0.0.1", "192.168.1.10", false},        // loopback only towards loopback
      {"127.0.0.1", "127.0.0.1", true},
      {"127.1.2.3", "127.0.0.1", true},
      {"::1", "127.0.0.1", true},
      {"192.168.1.20", "127.0.0.1", true},
      {"8.8.8.8", "127.0.0.1", false},
  };
  // Both forms are checked on the same case, so the predicate and the filter cannot drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " from " + c.local);
    EXPECT_EQ(sameNetworkPeer(ip(c.remote), ip(c.local)), c.accepted);
    EXPECT_EQ(sameNetworkFilter(ip(c.local))(ip(c.remote)), c.accepted);
  }
}

TEST(CandidateFilter, UsableRemoteCandidates) {
  const auto accept = sameNetworkFilter(ip("192.168.1.10"));
  const struct {
    const char* line;
    bool usable;
  } cases[] = {
      {"candidate:1 1 udp 2113937151 192.168.1.20 50000 typ host", true},
      {"candidate:1 1 udp 1677729535 10.0.0.9 50000 typ srflx raddr 0.0.0.0 rport 0", true},
      {"candidate:1 1 udp 1 172.16.5.5 3478 typ relay raddr 10.0.0.9 rport 5", true},
      {"candidate:1 1 udp 2113937151 6b1e9d6c-0b8e-4d5a-9f0e-3c6e1a2b4c5d.local 50000 typ host", false},
      {"candidate:1 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active", false},
      {"candidate:1 2 udp 2113937150 192.168.1.20 50001 typ host", false},  // RTCP component; we mux
      {"candidate:1 1 udp 1677729535 203.0.113.7 50000 typ srflx raddr 0.0.0.0 rport 0", false},
      {"candidate:1 1 udp 2113937151 fd00::20 50000 typ host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cand = sdp::parseCandidate(c.line);
    ASSERT_TRUE(cand.has_value());
    EXPECT_EQ(usableRemoteCandidate(*cand, accept), c.usable);
  }
  // No filter refuses everything.
  auto good = sdp::parseCandidate("candidate:1 1 udp 2113937151 192.168.1.20 50000 typ host");
  // A default-constructed CandidateFilter is empty, and even a candidate that passes above is
  // refused with it.
  EXPECT_FALSE(usableRemoteCandidate(*good, CandidateFilter{}));
}

}  // namespace
}  // namespace quillmar::rtc
