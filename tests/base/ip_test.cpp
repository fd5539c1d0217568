/*
 * Tests the IP address parser and its classifiers. A table gives each accepted text's canonical
 * string and whether it is loopback, private, link-local, carrier-grade NAT or unspecified.
 * IPv4-mapped IPv6 text is treated as the IPv4 address itself. Another table lists texts that must
 * be rejected, since only strict forms are accepted, and a third pins how the canonical IPv6
 * string compresses zero groups.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

// One row of the classification table: the input, its expected canonical form, and the expected
// answer of each predicate.
struct Classified {
  const char* text;
  const char* canonical;
  bool v4, loopback, priv, linkLocal, cgnat, unspecified;
};

TEST(IP, ParsesAndClassifies) {
  const Classified table[] = {
      // text                      canonical        v4     loop   priv   link   cgnat  unspec
      {"127.0.0.1",                "127.0.0.1",     true,  true,  false, false, false, false},
      {"127.255.255.254",          "127.255.255.254", true, true, false, false, false, false},
      {"10.1.2.3",                 "10.1.2.3",      true,  false, true,  false, false, false},
      {"172.16.0.1",               "172.16.0.1",    true,  false, true,  false, false, false},
      {"172.31.255.255",           "172.31.255.255", true, false, true,  false, false, false},
      {"172.32.0.1",               "172.32.0.1",    true,  false, false, false, false, false},
      {"172.15.0.1",               "172.15.0.1",    true,  false, false, false, false, false},
      {"192.168.1.1",              "192.168.1.1",   true,  false, true,  false, false, false},
      {"192.169.1.1",              "192.169.1.1",   true,  false, false, false, false, false},
      {"169.254.1.5",              "169.254.1.5",   true,  false, false, true,  false, false},
      {"100.64.0.1",               "100.64.0.1",    true,  false, false, false, true,  false},
      {"100.127.255.255",          "100.127.255.255", true, false, false, false, true, false},
      {"100.128.0.1",              "100.128.0.1",   true,  false, false, false, false, false},
      {"100.63.255.255",           "100.63.255.255", true, false, false, false, false, false},
      {"8.8.8.8",                  "8.8.8.8",       true,  false, false, false, false, false},
      {"0.0.0.0",                  "0.0.0.0",       true,  false, false, false, false, true},
      {"255.255.255.255",          "255.255.255.255", true, false, false, false, false, false},
      {"::1",                      "::1",           false, true,  false, false, false, false},
      {"::",                       "::",            false, false, false, false, false, true},
      {"fe80::1",                  "fe80::1",       false, false, false, true,  false, false},
      {"febf:ffff::1",             "febf:ffff::1",  false, false, false, true,  false, false},
      {"fec0::1",                  "fec0::1",       false, false, false, false, false, false},
      {"fd00::1",                  "fd00::1",       false, false, true,  false, false, false},
      {"fc00::",                   "fc00::",        false, false, true,  false, false, false},
      {"fe00::1",                  "fe00::1",       false, false, false, false, false, false},
      {"::ffff:192.168.1.1",       "192.168.1.1",   true,  false, true,  false, false, false},
      {"::FFFF:7f00:1",            "127.0.0.1",     true,  true,  false, false, false, false},
      {"2001:db8::8:800:200c:417a", "2001:db8::8:800:200c:417a", false, false, false, false, false, false},
      {"2001:0DB8:0000:0000:0008:0800:200C:417A", "2001:db8::8:800:200c:417a", false, false, false, false, false, false},
      {"::127.0.0.1",              "::7f00:1",      false, false, false, false, false, false},
      {"64:ff9b::10.1.2.3",        "64:ff9b::a01:203", false, false, false, false, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    auto ip = parseIP(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->toString(), c.canonical);
    EXPECT_EQ(ip->isIPv4(), c.v4);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
    EXPECT_EQ(ip->isPrivate(), c.priv);
    EXPECT_EQ(ip->isLinkLocal(), c.linkLocal);
    EXPECT_EQ(ip->isCGNAT(), c.cgnat);
    EXPECT_EQ(ip->isUnspecified(), c.unspecified);
    // Parsing the canonical string again must give an equal address, so toString and parseIP
    // agree.
    EXPECT_EQ(parseIP(ip->toString()), ip);  // the canonical form reads back the same
  }
}

TEST(IP, IPv4AndMappedFormAreTheSameAddress) {
  auto a = parseIP("10.0.0.7");
  auto b = parseIP("::ffff:10.0.0.7");
  ASSERT_TRUE(a && b);
  // The mapped form compares equal to the plain IPv4 address.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to4(), (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(*a, IPAddress::fromV4({10, 0, 0, 7}));
  // to4 yields nothing for a true IPv6 address.
  EXPECT_EQ(parseIP("::1")->to4(), std::nullopt);
}

TEST(IP, RejectsEverythingButStrictForms) {
  // Rejected forms: leading zeros in an IPv4 part, hex or single-number IPv4, zone suffixes,
  // prefix lengths, brackets and surrounding spaces. Also rejected are more than one '::', stray
  // leading or trailing colons, and wrong group counts, including a '::' that would stand for no
  // groups. So are groups longer than four hex digits and an embedded IPv4 part that is malformed
  // or not last.
  const char* bad[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "1.2.3.-1",
      "01.2.3.4",
      "1.2.3.04",
      "010.0.0.1",
      "1..2.3",
      "1.2.3.",
      ".1.2.3.4",
      "1.2.3.4 ",
      " 1.2.3.4",
      "0x7f.0.0.1",
      "2130706433",
      "1.2.3.4%eth0",
      "1.2.3.4/24",
      "fe80::1%eth0",
      "fe80::1%1",
      "[::1]",
      ":",
      ":::",
      "1::2::3",
      ":1::2",
      "1::2:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::1",
      "g::1",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "::1.2.3.4:5",
      "::ffff:1.2.3.4.5",
      " ::1",
      "::1 ",
  };
  for (const char* text : bad) EXPECT_EQ(parseIP(text), std::nullopt) << '"' << text << '"';
}

TEST(IP, CompressesTheLongestZeroRun) {
  // Only the longest run of two or more zero groups becomes '::', and on a tie the first run wins.
  // A single zero group stays as 0, and hex digits print in lower case without leading zeros, so
  // 00ab becomes ab.
  const std::pair<const char*, const char*> table[] = {
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},  // tie on length: the first run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},  // a lone zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"00ab:0:0:0:0:0:0:0", "ab::"},
  };
  for (auto [in, out] : table) {
    auto ip = parseIP(in);
    ASSERT_TRUE(ip.has_value()) << in;
    EXPECT_EQ(ip->toString(), out) << in;
  }
}

}  // namespace
}  // namespace quillmar::base
