/*
 * Checks the address code against tables of literals and, for dotted text, against inet_pton as
 * the reference. The parse tests fix which texts are accepted and how they print; the IP tests
 * then use parseIP to build operands for conversion, stepping, ordering and hashing. Several of
 * them rest on one rule, that the mapped and dotted notations of an IPv4 address are the same
 * value.
 */
#include "lib/net/ip.h"

#include <arpa/inet.h>

#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "lib/net/ipnet.h"

namespace plova::net {
namespace {

struct ParseCase {
  const char* text;
  const char* canonical;  // nullptr: rejected
};

TEST(ParseIPTest, AcceptsAndPrintsCanonically) {
  constexpr ParseCase kCases[] = {
      {"10.20.0.7", "10.20.0.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"::FFFF:a00:2", "10.0.0.2"},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero group kept
      {"::1.2.3.4", "::102:304"},
      {"fe80::ab:0:0:0:0", "fe80:0:0:ab::"},
      // Rejected forms.
      {"", nullptr},
      {"010.0.0.1", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1.", nullptr},
      {"10.0.0.256", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1/24", nullptr},
      {"0x0a.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto ip = parseIP(c.text);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().message(), fmt::format("invalid IP address \"{}\"", c.text));
    } else {
      ASSERT_TRUE(ip) << ip.error().message();
      EXPECT_EQ(ip->toString(), c.canonical);
    }
  }
}

// The quick dotted-quad parser must agree with glibc's inet_pton on every
// text: random strings over digits and dots, plus the awkward ones.
TEST(ParseIPTest, V4AgreesWithInetPton) {
  std::vector<std::string> texts = {"0.0.0.0", "255.255.255.255", "256.0.0.1", "1.2.3.04",
                                    "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3", "1.2.3.4.5",
                                    "1000.1.1.1", "1.2.3.-4", "+1.2.3.4", "1.2.3.4 "};
  // Near-misses of the dotted form: 3 to 5 parts of 0 to 4 digits, now and
  // then with one character changed.
  std::mt19937 rng(7);
  // The generator's fixed seed gives the same texts on every run, so a failure can be repeated.
  const std::string_view digits = "0123456789";
  const std::string_view noise = "0159.+- x";
  for (int i = 0; i < 100000; ++i) {
    std::string t;
    const int parts = 3 + static_cast<int>(rng() % 3);
    for (int p = 0; p < parts; ++p) {
      if (p > 0) t += '.';
      // Width 0 produces empty parts and width 4 overlong ones, both of which must be refused.
      const int width = static_cast<int>(rng() % 5);
      // A first digit of 0 to 2 keeps many three-digit parts within 255, while leading zeros still
      // turn up.
      for (int d = 0; d < width; ++d) t += digits[rng() % (d == 0 ? 3 : 10)];
    }
    // The replacement can equal the character it replaces, so a changed text may still be valid.
    if (!t.empty() && rng() % 8 == 0) t[rng() % t.size()] = noise[rng() % noise.size()];
    texts.push_back(std::move(t));
  }
  int accepted = 0;
  for (const std::string& t : texts) {
    unsigned char want[4];
    const bool ok = inet_pton(AF_INET, t.c_str(), want) == 1;
    auto got = parseV4(t);
    ASSERT_EQ(got.has_value(), ok) << t;
    // inet_pton fills the buffer only on success, so there is no value to compare for a refused
    // text.
    if (!ok) continue;
    ++accepted;
    // The reference bytes are in network order, so the first one is the most significant.
    EXPECT_EQ(*got, (std::uint32_t{want[0]} << 24) | (std::uint32_t{want[1]} << 16) |
                        (std::uint32_t{want[2]} << 8) | want[3])
        << t;
  }
  EXPECT_GT(accepted, 1000);  // the sample reaches the accepting paths
}

TEST(ParseIPTest, RejectsEmbeddedNul) {
  // The length is given explicitly (8 characters, the NUL and 4 more), because a view built from
  // the pointer alone would end at the NUL and hold a valid address.
  EXPECT_FALSE(parseIP(std::string_view("10.0.0.1\0junk", 13)));
}

TEST(IPTest, V4FormsAreEqualAndConvert) {
  const IP mapped = *parseIP("::ffff:10.0.0.2");
  const IP dotted = *parseIP("10.0.0.2");
  EXPECT_EQ(mapped, dotted);
  // Unordered containers need equal keys to hash alike.
  EXPECT_EQ(std::hash<IP>{}(mapped), std::hash<IP>{}(dotted));
  EXPECT_EQ(dotted.toV4(), 0x0a000002u);
  EXPECT_EQ(IP::fromV4(0x0a000002u), dotted);
  EXPECT_FALSE(parseIP("fd00::1")->toV4());
  EXPECT_FALSE(parseIP("::a00:2")->isV4());  // IPv4-compatible is IPv6
  // The default address is ::, whose bytes 10 and 11 are 0 and not 0xff.
  EXPECT_FALSE(IP().isV4());
}

TEST(IPTest, NextCarriesAndStopsAtTheEnd) {
  EXPECT_EQ(parseIP("10.0.0.255")->next(), parseIP("10.0.1.0").value());
  EXPECT_EQ(parseIP("10.255.255.255")->next(), parseIP("11.0.0.0").value());
  // Past the IPv4 space the 16-byte number leaves the mapped prefix.
  EXPECT_EQ(parseIP("255.255.255.255")->next(), parseIP("::1:0:0:0").value());
  // With all 16 bytes at 0xff the carry runs off the front, and the result is none instead of a
  // wrap to ::.
  EXPECT_FALSE(parseIP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->next());
}

TEST(IPTest, OrderIsNumericWithinV4AndBytewiseAcross) {
  EXPECT_LT(*parseIP("10.0.0.9"), *parseIP("10.0.0.10"));
  EXPECT_LT(*parseIP("9.255.255.255"), *parseIP("10.0.0.0"));
  EXPECT_LT(*parseIP("::1"), *parseIP("10.0.0.0"));  // ::ffff:... sorts above ::1
  EXPECT_LT(*parseIP("10.0.0.0"), *parseIP("fd00::"));
}

TEST(IPTest, HashSetFindsMappedForms) {
  // The set is filled with the mapped notation and searched with the dotted one, so a hit needs
  // hash and equality to agree.
  std::unordered_set<IP> leased{*parseIP("::ffff:10.0.0.2"), *parseIP("fd00::2")};
  EXPECT_TRUE(leased.contains(*parseIP("10.0.0.2")));
  EXPECT_FALSE(leased.contains(*parseIP("10.0.0.3")));
}

}  // namespace
}  // namespace plova::net
