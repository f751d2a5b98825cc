#include "lib/net/ip.h"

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

TEST(ParseIPTest, RejectsEmbeddedNul) {
  EXPECT_FALSE(parseIP(std::string_view("10.0.0.1\0junk", 13)));
}

TEST(IPTest, V4FormsAreEqualAndConvert) {
  const IP mapped = *parseIP("::ffff:10.0.0.2");
  const IP dotted = *parseIP("10.0.0.2");
  EXPECT_EQ(mapped, dotted);
  EXPECT_EQ(std::hash<IP>{}(mapped), std::hash<IP>{}(dotted));
  EXPECT_EQ(dotted.toV4(), 0x0a000002u);
  EXPECT_EQ(IP::fromV4(0x0a000002u), dotted);
  EXPECT_FALSE(parseIP("fd00::1")->toV4());
  EXPECT_FALSE(parseIP("::a00:2")->isV4());  // IPv4-compatible is IPv6
  EXPECT_FALSE(IP().isV4());
}

TEST(IPTest, NextCarriesAndStopsAtTheEnd) {
  EXPECT_EQ(parseIP("10.0.0.255")->next(), parseIP("10.0.1.0").value());
  EXPECT_EQ(parseIP("10.255.255.255")->next(), parseIP("11.0.0.0").value());
  // Past the IPv4 space the 16-byte number leaves the mapped prefix.
  EXPECT_EQ(parseIP("255.255.255.255")->next(), parseIP("::1:0:0:0").value());
  EXPECT_FALSE(parseIP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->next());
}

TEST(IPTest, OrderIsNumericWithinV4AndBytewiseAcross) {
  EXPECT_LT(*parseIP("10.0.0.9"), *parseIP("10.0.0.10"));
  EXPECT_LT(*parseIP("9.255.255.255"), *parseIP("10.0.0.0"));
  EXPECT_LT(*parseIP("::1"), *parseIP("10.0.0.0"));  // ::ffff:... sorts above ::1
  EXPECT_LT(*parseIP("10.0.0.0"), *parseIP("fd00::"));
}

TEST(IPTest, HashSetFindsMappedForms) {
  std::unordered_set<IP> leased{*parseIP("::ffff:10.0.0.2"), *parseIP("fd00::2")};
  EXPECT_TRUE(leased.contains(*parseIP("10.0.0.2")));
  EXPECT_FALSE(leased.contains(*parseIP("10.0.0.3")));
}

}  // namespace
}  // namespace plova::net
