/*
 * Pins down the free-address search: which address wins, which Range comes back with it, and which
 * inputs stop it with an error. A table covers the order of choice, a sweep moves the single free
 * address through a whole sub-range, and the remaining tests cover the filled-in default
 * sub-range, the exact error texts and the last-address arithmetic. Addresses come from small
 * literal networks so that each expected result can be worked out by hand.
 */
#include "alloc/free_ip.h"

#include <gtest/gtest.h>

#include "alloc/testing.h"

namespace plova::alloc {
namespace {

using testing::makeLease;
using testing::makeRange;

// The Leases share one container ID, which does not matter here because the search reads nothing
// but their addresses.
std::vector<v1::Lease> leasesFor(std::initializer_list<const char*> ips) {
  std::vector<v1::Lease> out;
  for (const char* ip : ips) out.push_back(makeLease(std::string("l-") + ip, ip, "c"));
  return out;
}

// The /29 of the examples: 0 network, 1 gateway, 7 last.
v1::Range small(std::string name = "small") {
  return makeRange(std::move(name), "192.0.2.0/29", "192.0.2.1");
}

struct Case {
  const char* name;
  std::vector<v1::Range> ranges;
  std::vector<v1::Lease> leases;
  const char* want_ip;     // nullptr: nothing free
  const char* want_range;  // the Range the address came from
};

TEST(FindFreeIPTest, FirstFitOrder) {
  const Case cases[] = {
      {"skips network and gateway", {small()}, {}, "192.0.2.2", "small"},
      {"lowest free", {small()}, leasesFor({"192.0.2.3"}), "192.0.2.2", "small"},
      {"next after leased", {small()}, leasesFor({"192.0.2.3", "192.0.2.2"}), "192.0.2.4",
       "small"},
      {"last address is never handed out", {small()},
       leasesFor({"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"}), nullptr,
       nullptr},
      {"sub-ranges in written order",
       {makeRange("r", "192.0.2.0/24", "192.0.2.1",
                  {v1::AvailableRange{"192.0.2.50", "192.0.2.51"},
                   v1::AvailableRange{"192.0.2.10", "192.0.2.20"}})},
       leasesFor({"192.0.2.50", "192.0.2.51"}), "192.0.2.10", "r"},
      {"sub-range ending at the last address",
       {makeRange("r", "192.0.2.0/24", "192.0.2.1",
                  {v1::AvailableRange{"192.0.2.254", "192.0.2.255"}})},
       leasesFor({"192.0.2.254"}), nullptr, nullptr},
      {"gateway inside a sub-range",
       {makeRange("r", "192.0.2.0/24", "192.0.2.100",
                  {v1::AvailableRange{"192.0.2.99", "192.0.2.101"}})},
       leasesFor({"192.0.2.99"}), "192.0.2.101", "r"},
      {"mapped and IPv6 lease addresses", {small()},
       leasesFor({"::ffff:192.0.2.2", "fd00::3", "garbage"}), "192.0.2.3", "small"},
      {"second Range when the first is full",
       {small("a"), makeRange("b", "198.51.100.0/24", "198.51.100.1")},
       leasesFor({"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"}),
       "198.51.100.2", "b"},
      {"carry across an octet",
       {makeRange("r", "198.18.0.0/15", "198.18.0.1",
                  {v1::AvailableRange{"198.18.0.255", "198.18.1.1"}})},
       leasesFor({"198.18.0.255"}), "198.18.1.0", "r"},
      {"IPv6 sub-range walked address by address",
       {makeRange("r", "192.0.2.0/24", "192.0.2.1", {v1::AvailableRange{"fd00::1", "fd00::3"}})},
       leasesFor({"fd00::1", "192.0.2.2"}), "fd00::2", "r"},
      {"large network, few Leases, listed out of order",
       {makeRange("big", "198.18.0.0/15", "198.18.0.1")},
       leasesFor({"198.18.0.4", "203.0.113.9", "198.18.0.2", "198.18.0.3", "198.19.255.254"}),
       "198.18.0.5", "big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findFreeIP(c.leases, c.ranges);
    // An error and an empty result are different outcomes: a full cluster must still give a
    // successful Result, so this is asserted before looking for an address.
    ASSERT_TRUE(got) << got.error().message();
    if (c.want_ip == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when an address
      // is there to print.
      EXPECT_FALSE(got->has_value()) << (*got)->ip.toString();
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ip.toString(), c.want_ip);
    // The name shows that the search moved on to the right Range, which matters once a case lists
    // more than one.
    EXPECT_EQ((*got)->range.metadata.name, c.want_range);
  }
}

// Every address of a sub-range but one leased, the free one at each place in
// turn: the search must find it wherever it sits, across word boundaries of
// any bookkeeping and with the gateway anywhere.
TEST(FindFreeIPTest, FindsTheOnlyFreeAddressWhereverItIs) {
  // Offsets run from 0 to 200 and so cross the 64-bit word boundaries at 64, 128 and 192. With 198
  // Leases and three reserved addresses the window is min(200, 201) = 200, which takes 200 / 64 +
  // 1 = 4 words.
  const auto range = makeRange("r", "198.51.100.0/24", "198.51.100.130",
                               {v1::AvailableRange{"198.51.100.0", "198.51.100.200"}});
  const std::vector<v1::Range> ranges = {range};
  for (int free = 1; free <= 200; ++free) {
    // The gateway can never be the answer, so there is no round for it.
    if (free == 130) continue;
    std::vector<v1::Lease> leases;
    // Hosts are added from high to low, so the search cannot lean on ascending input.
    for (int host = 200; host >= 1; --host) {
      // The gateway is left unleased as well: its reservation alone has to keep it from being
      // chosen. The same goes for .0, the network address, which the loop does not reach.
      if (host == free || host == 130) continue;
      const std::string ip = "198.51.100." + std::to_string(host);
      leases.push_back(makeLease("l-" + ip, ip, "c"));
    }
    auto got = findFreeIP(leases, ranges);
    ASSERT_TRUE(got && got->has_value()) << free;
    EXPECT_EQ((*got)->ip.toString(), "198.51.100." + std::to_string(free));
  }
}

TEST(FindFreeIPTest, WholeNetworkBecomesTheSubRangeOfTheCopyOnly) {
  const std::vector<v1::Range> ranges = {small()};
  auto got = findFreeIP({}, ranges);
  ASSERT_TRUE(got && got->has_value());
  const auto subs = v1::GetRanges(&(*got)->range.spec);
  ASSERT_EQ(subs.size(), 1u);
  // The filled-in sub-range spans the whole network, ends included, although the search hands out
  // neither .0 nor .7.
  EXPECT_EQ(subs[0], (v1::AvailableRange{"192.0.2.0", "192.0.2.7"}));
  // The caller's Range must still have no sub-ranges: the default belongs to the returned copy.
  EXPECT_FALSE(ranges[0].spec.ranges.has_value());
}

TEST(FindFreeIPTest, UnusableRangeStopsTheSearch) {
  // These five Leases fill the first Range (.0, .1 and .7 are reserved), so the search is forced
  // on to the bad one.
  const auto full = leasesFor({"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"});
  const auto spare = makeRange("spare", "198.51.100.0/24", "198.51.100.1");
  // The host route fails because a /32 starts and ends at the same address, and the mapped network
  // because lastAddr refuses it although it parses as a CIDR.
  const struct {
    const char* name;
    v1::Range bad;
    const char* error;
  } cases[] = {
      {"host route", makeRange("one", "203.0.113.9/32", "203.0.113.9"),
       "from IP 203.0.113.9 is not before to IP 203.0.113.9 in range one"},
      {"IPv6 notation", makeRange("v6", "::ffff:203.0.113.0/120", "::ffff:203.0.113.1"),
       "unable to calculate broadcast IP from network ::ffff:203.0.113.0/120 in range v6"},
      {"bad network", makeRange("n", "203.0.113.0/33", "203.0.113.1"),
       "unable to parse network CIDR 203.0.113.0/33 in range n"},
      {"bad gateway", makeRange("g", "203.0.113.0/24", "x"), "unable to parse gateway IP x in range g"},
      {"bad from", makeRange("f", "203.0.113.0/24", "203.0.113.1", {v1::AvailableRange{"", "203.0.113.9"}}),
       "unable to parse from IP  in range f"},
      {"bad to", makeRange("t", "203.0.113.0/24", "203.0.113.1", {v1::AvailableRange{"203.0.113.9", "y"}}),
       "unable to parse to IP y in range t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spare Range has free addresses, so skipping the bad Range instead of stopping would show
    // up as a success.
    const std::vector<v1::Range> ranges = {small(), c.bad, spare};
    auto got = findFreeIP(full, ranges);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(LastAddrTest, BroadcastOrError) {
  // The parse result is dereferenced unchecked, so each text passed in must be a valid CIDR.
  auto last = [](const char* cidr) { return lastAddr(*net::parseCIDR(cidr)); };
  EXPECT_EQ(last("172.16.0.0/12")->toString(), "172.31.255.255");
  // A /32 has no host bits, so the last address is the address itself.
  EXPECT_EQ(last("192.0.2.9/32")->toString(), "192.0.2.9");
  EXPECT_TRUE(last("fd00::/64").error().is(kIPv6NotSupported));
  // Mapped notation is refused for a network, though a Lease written that way counts as its IPv4
  // address.
  EXPECT_TRUE(last("::ffff:192.0.2.0/120").error().is(kIPv6NotSupported));
}

}  // namespace
}  // namespace plova::alloc
