/*
 * Checks CIDR parsing, the IPv4 mask and membership through tables of literals. The cases centre
 * on the difference between notation and family: a network written in IPv6 notation over mapped
 * space has no 32-bit mask and prints with its prefix, yet it contains IPv4 addresses.
 */
#include "lib/net/ipnet.h"

#include <gtest/gtest.h>

namespace plova::net {
namespace {

struct CidrCase {
  const char* text;
  const char* network;  // toString(); nullptr: rejected
  const char* address;
  int bits;
};

TEST(ParseCIDRTest, Table) {
  constexpr CidrCase kCases[] = {
      {"10.20.0.0/24", "10.20.0.0/24", "10.20.0.0", 24},
      {"10.20.0.5/24", "10.20.0.0/24", "10.20.0.5", 24},
      {"172.16.0.0/12", "172.16.0.0/12", "172.16.0.0", 12},
      {"10.9.9.9/32", "10.9.9.9/32", "10.9.9.9", 32},
      {"1.2.3.4/0", "0.0.0.0/0", "1.2.3.4", 0},
      {"fd00::5/64", "fd00::/64", "fd00::5", 64},
      {"::ffff:10.0.0.0/120", "::ffff:10.0.0.0/120", "10.0.0.0", 120},
      {"10.0.0.0/33", nullptr, nullptr, 0},
      {"fd00::/129", nullptr, nullptr, 0},
      {"10.0.0.0/024", nullptr, nullptr, 0},
      {"10.0.0.0/", nullptr, nullptr, 0},
      {"10.0.0.0", nullptr, nullptr, 0},
      {"10.0.0.0/+8", nullptr, nullptr, 0},
      {"10.0.0.0/8/8", nullptr, nullptr, 0},
      {"/8", nullptr, nullptr, 0},
      {"010.0.0.0/8", nullptr, nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto net = parseCIDR(c.text);
    // Rejected rows hold null in the text columns, and the continue below keeps those pointers
    // away from the string comparisons.
    if (c.network == nullptr) {
      ASSERT_FALSE(net);
      EXPECT_EQ(net.error().message(), fmt::format("invalid CIDR address \"{}\"", c.text));
      continue;
    }
    ASSERT_TRUE(net) << net.error().message();
    EXPECT_EQ(net->toString(), c.network);
    EXPECT_EQ(net->address().toString(), c.address);
    EXPECT_EQ(net->bits(), c.bits);
  }
}

TEST(IPNetTest, MaskOnlyForV4Notation) {
  EXPECT_EQ(parseCIDR("10.0.0.0/24")->maskV4(), 0xffffff00u);
  // A mask of zero is a present value, distinct from the empty result of an IPv6-notation network.
  EXPECT_EQ(parseCIDR("0.0.0.0/0")->maskV4(), 0u);
  EXPECT_EQ(parseCIDR("10.0.0.1/32")->maskV4(), 0xffffffffu);
  EXPECT_FALSE(parseCIDR("::ffff:10.0.0.0/120")->maskV4());
  // The network address of a mapped IPv6-notation network is still IPv4.
  EXPECT_EQ(parseCIDR("::ffff:10.0.0.0/120")->network().toV4(), 0x0a000000u);
}

// One membership question: the network, the candidate address and the expected answer.
struct ContainsCase {
  const char* net;
  const char* ip;
  bool in;
};

TEST(IPNetTest, Contains) {
  constexpr ContainsCase kCases[] = {
      {"10.0.0.0/24", "10.0.0.0", true},
      {"10.0.0.0/24", "10.0.0.255", true},
      {"10.0.0.0/24", "10.0.1.1", false},
      {"10.0.0.0/24", "9.255.255.255", false},
      {"10.0.0.0/24", "::ffff:10.0.0.7", true},
      {"10.0.0.0/16", "10.0.5.7", true},
      {"0.0.0.0/0", "255.1.2.3", true},
      {"0.0.0.0/0", "fd00::1", false},
      {"0.0.0.0/0", "::", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "fd00::1", true},
      {"fd00::/64", "fd00::ffff", true},
      {"fd00::/64", "fd00:0:0:1::", false},
      {"::ffff:10.0.0.0/120", "10.0.0.200", true},
      {"::ffff:10.0.0.0/120", "10.0.1.0", false},
      {"::ffff:0:0/95", "10.0.0.1", false},
      {"10.9.9.9/32", "10.9.9.9", true},
      {"10.9.9.9/32", "10.9.9.10", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.ip, c.net));
    // Each row must hold text that parses, since both results are dereferenced directly.
    EXPECT_EQ(parseCIDR(c.net)->contains(*parseIP(c.ip)), c.in);
  }
}

}  // namespace
}  // namespace plova::net
