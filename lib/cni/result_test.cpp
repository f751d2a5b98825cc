/*
 * Checks the printed CNI result against complete expected texts, one for each distinct format and
 * DNS setting of interest. Because the comparison is of whole strings, member order, indentation
 * and the missing final line break are all tested along with the values. Versions that share a
 * format are compared with each other instead of having a text of their own. The last test covers
 * IPv6 and the two ways formatResult refuses a request.
 */
#include "lib/cni/result.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

// One IPv4 address with a gateway and a default route without one, so "gateway" is printed and
// "gw" is left out in the expected texts.
IpamResult addResult(Dns dns = {}) {
  IpamResult r;
  r.ips.push_back({*net::parseIP("10.20.0.7"), 24, *net::parseIP("10.20.0.1")});
  r.routes.push_back({*net::parseCIDR("0.0.0.0/0"), std::nullopt});
  r.dns = std::move(dns);
  return r;
}

// Members are positional: nameservers, domain, search, options. That is also the order of the
// formats before 1.0.0, while the 1.1.0 text below lists them alphabetically.
const Dns kDns{{"10.96.0.10"}, "cluster.local", {"svc.cluster.local", "cluster.local"}, {"ndots:5"}};

struct GoldenCase {
  const char* version;
  bool with_dns;
  const char* want;
};

TEST(FormatResultTest, EveryVersion) {
  // The cases without DNS show the difference between formats: 1.0.0 drops the member, 0.4.0 and
  // 0.2.0 print an empty object.
  const GoldenCase kCases[] = {
      {"1.0.0", false, R"({
    "cniVersion": "1.0.0",
    "ips": [
        {
            "address": "10.20.0.7/24",
            "gateway": "10.20.0.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ]
})"},
      {"1.1.0", true, R"({
    "cniVersion": "1.1.0",
    "dns": {
        "domain": "cluster.local",
        "nameservers": [
            "10.96.0.10"
        ],
        "options": [
            "ndots:5"
        ],
        "search": [
            "svc.cluster.local",
            "cluster.local"
        ]
    },
    "ips": [
        {
            "address": "10.20.0.7/24",
            "gateway": "10.20.0.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ]
})"},
      {"0.4.0", false, R"({
    "cniVersion": "0.4.0",
    "ips": [
        {
            "version": "4",
            "address": "10.20.0.7/24",
            "gateway": "10.20.0.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ],
    "dns": {}
})"},
      {"0.3.1", true, R"({
    "cniVersion": "0.3.1",
    "ips": [
        {
            "version": "4",
            "address": "10.20.0.7/24",
            "gateway": "10.20.0.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ],
    "dns": {
        "nameservers": [
            "10.96.0.10"
        ],
        "domain": "cluster.local",
        "search": [
            "svc.cluster.local",
            "cluster.local"
        ],
        "options": [
            "ndots:5"
        ]
    }
})"},
      {"0.2.0", false, R"({
    "cniVersion": "0.2.0",
    "ip4": {
        "ip": "10.20.0.7/24",
        "gateway": "10.20.0.1",
        "routes": [
            {
                "dst": "0.0.0.0/0"
            }
        ]
    },
    "dns": {}
})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    auto text = formatResult(addResult(c.with_dns ? kDns : Dns{}), c.version);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(FormatResultTest, VersionsShareTheirFormat) {
  const IpamResult r = addResult(kDns);
  // Formats the same result for both versions, rewrites the version member of the first text to
  // the second version and expects equal texts. The version is thus the only difference allowed.
  auto sameAs = [&](const char* a, const char* b) {
    std::string ta = *formatResult(r, a), tb = *formatResult(r, b);
    // The pattern includes the key, so the replacement hits the cniVersion member and not some
    // other value with the same digits.
    const std::string va = fmt::format("\"cniVersion\": \"{}\"", a);
    ta.replace(ta.find(va), va.size(), fmt::format("\"cniVersion\": \"{}\"", b));
    EXPECT_EQ(ta, tb) << a << " vs " << b;
  };
  sameAs("1.0.0", "1.1.0");
  sameAs("0.3.0", "0.4.0");
  sameAs("0.3.1", "0.4.0");
  sameAs("0.1.0", "0.2.0");
}

TEST(FormatResultTest, EscapesAndPartialDns) {
  IpamResult r = addResult(Dns{{}, "a<b>&c", {}, {}});
  EXPECT_EQ(*formatResult(r, "1.0.0"), R"({
    "cniVersion": "1.0.0",
    "dns": {
        "domain": "a\u003cb\u003e\u0026c"
    },
    "ips": [
        {
            "address": "10.20.0.7/24",
            "gateway": "10.20.0.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ]
})");
}

TEST(FormatResultTest, V6AndOldFormatLimits) {
  IpamResult r;
  // No gateway on the address but one on the route: the expected text has "gw" inside the route
  // and no "gateway" beside "ip".
  r.ips.push_back({*net::parseIP("fd00::5"), 64, std::nullopt});
  r.routes.push_back({*net::parseCIDR("::/0"), *net::parseIP("fd00::1")});
  EXPECT_EQ(*formatResult(r, "0.2.0"), R"({
    "cniVersion": "0.2.0",
    "ip6": {
        "ip": "fd00::5/64",
        "routes": [
            {
                "dst": "::/0",
                "gw": "fd00::1"
            }
        ]
    },
    "dns": {}
})");
  EXPECT_NE(formatResult(r, "0.4.0")->find(R"("version": "6")"), std::string::npos);

  // Two IPv4 addresses exceed the single "ip4" slot of 0.1.0, while the "ips" array of 0.4.0 takes
  // both.
  IpamResult two = addResult();
  two.ips.push_back({*net::parseIP("10.20.0.8"), 24, std::nullopt});
  auto old = formatResult(two, "0.1.0");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "cannot convert a result with more than one IPv4 address to version 0.1.0");
  EXPECT_TRUE(formatResult(two, "0.4.0"));

  // 0.5.0 lies between supported versions, yet it is refused because it is not one of the listed
  // strings.
  auto bad = formatResult(addResult(), "0.5.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported CNI result version \"0.5.0\"");
}

}  // namespace
}  // namespace plova::cni
