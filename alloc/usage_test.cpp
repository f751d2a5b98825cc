/*
 * Checks the fill counts of Ranges against figures worked out by hand, and the Pool against the
 * allocator itself. Most tests build Ranges and Leases in memory, call usage and compare size,
 * used and free; one instead leases every address of a Pool and asks findFreeIP what is left, so
 * that the two cannot drift apart on which addresses are handed out. The last test runs a large
 * input under a time limit to hold the cost down.
 */
#include "alloc/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

#include "alloc/free_ip.h"
#include "alloc/testing.h"
#include "lib/net/ip.h"

namespace plova::alloc {
namespace {

using testing::makeLease;
using testing::makeRange;

using Sub = v1::AvailableRange;

// Name and container are derived from the address, so different addresses give different Leases,
// while a repeated address gives two equal ones. The text is not checked, which lets cases pass
// unparsable addresses.
std::vector<v1::Lease> leasesAt(const std::vector<std::string>& ips) {
  std::vector<v1::Lease> out;
  for (const std::string& ip : ips) out.push_back(makeLease("l-" + ip, ip, "c-" + ip));
  return out;
}

// Sizes follow from the merged spans less the reserved addresses. The /24 has 256 - 3 = 253. The
// overlapping sub-ranges join to .10 to .40, which is 31. The sub-ranges over both ends give 4 - 2
// for .0 to .3, without .0 and the gateway .2, and 6 - 1 for .250 to .255, in all 7. Leases on
// reserved addresses do not count as used.
TEST(UsageTest, SizeAndUse) {
  const struct {
    const char* name;
    v1::Range range;
    std::vector<std::string> leases;
    std::uint64_t size;
    std::uint64_t used;
  } cases[] = {
      {"whole network: network, gateway and last address are not counted",
       makeRange("r", "192.0.2.0/24", "192.0.2.1"),
       {"192.0.2.0", "192.0.2.1", "192.0.2.255", "192.0.2.5", "192.0.2.254"},
       253,
       2},
      {"overlapping and adjacent sub-ranges count each address once",
       makeRange("r", "192.0.2.0/24", "192.0.2.1",
                 {Sub{"192.0.2.10", "192.0.2.20"}, Sub{"192.0.2.15", "192.0.2.30"},
                  Sub{"192.0.2.31", "192.0.2.40"}, Sub{"192.0.2.12", "192.0.2.13"}}),
       {"192.0.2.9", "192.0.2.10", "192.0.2.17", "192.0.2.31", "192.0.2.40", "192.0.2.41"},
       31,
       4},
      {"gateway inside a sub-range",
       makeRange("r", "192.0.2.0/24", "192.0.2.15", {Sub{"192.0.2.10", "192.0.2.20"}}),
       {"192.0.2.15", "192.0.2.10", "192.0.2.20"},
       10,
       2},
      {"sub-range over the network and last addresses",
       makeRange("r", "192.0.2.0/24", "192.0.2.2",
                 {Sub{"192.0.2.0", "192.0.2.3"}, Sub{"192.0.2.250", "192.0.2.255"}}),
       {"192.0.2.0", "192.0.2.1", "192.0.2.255", "192.0.2.254"},
       7,
       2},
      {"/32", makeRange("r", "192.0.2.7/32", "192.0.2.7"), {"192.0.2.7"}, 0, 0},
      {"/31", makeRange("r", "192.0.2.6/31", "192.0.2.6"), {"192.0.2.6", "192.0.2.7"}, 0, 0},
      {"/30 full", makeRange("r", "192.0.2.4/30", "192.0.2.5"), {"192.0.2.6"}, 1, 1},
      {"Leases outside the Range",
       makeRange("r", "198.51.100.0/25", "198.51.100.1"),
       {"198.51.100.128", "192.0.2.5", "203.0.113.9"},
       125,
       0},
      {"IPv4-mapped counts, one address held twice counts once, unparsable does not",
       makeRange("r", "192.0.2.0/24", "192.0.2.1"),
       {"::ffff:192.0.2.5", "192.0.2.5", "::ffff:192.0.2.6", "192.0.2.x", "", "192.0.2.07",
        "2001:db8::7", "192.0.2.8/32"},
       253,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leases = leasesAt(c.leases);
    // A span of one element, so each Range is measured alone and got[0] is its result.
    const auto got = usage(std::span(&c.range, 1), leases);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size, c.size);
    EXPECT_EQ(got[0].used, c.used);
    EXPECT_EQ(got[0].free, c.size - c.used);
    const double percent = c.size == 0 ? 100.0 : 100.0 * double(c.used) / double(c.size);
    EXPECT_DOUBLE_EQ(got[0].used_percent, percent);
  }
}

// The pool is what the allocator hands out: with every pool address leased
// it finds nothing, with one left over it finds that one.
TEST(UsageTest, PoolIsWhatTheAllocatorHandsOut) {
  // The three sub-ranges overlap and join to .0 to .14. Taking out the network address .0 and the
  // gateway .12 leaves .1 to .11 and .13 to .14, 13 addresses; the last address .255 was not in
  // them.
  const v1::Range range = makeRange("r", "192.0.2.0/24", "192.0.2.12",
                                    {Sub{"192.0.2.0", "192.0.2.5"}, Sub{"192.0.2.10", "192.0.2.14"},
                                     Sub{"192.0.2.3", "192.0.2.11"}});
  auto pool = Pool::of(range);
  ASSERT_TRUE(pool);
  EXPECT_EQ(std::vector(pool->spans().begin(), pool->spans().end()),
            (std::vector<AddressSpan>{{.first = 0xC0000201, .last = 0xC000020B},
                                      {.first = 0xC000020D, .last = 0xC000020E}}));
  std::vector<std::string> all;
  for (const AddressSpan& s : pool->spans()) {
    for (std::uint64_t a = s.first; a <= s.last; ++a) {
      all.push_back(net::IP::fromV4(static_cast<std::uint32_t>(a)).toString());
    }
  }
  ASSERT_EQ(all.size(), pool->size());
  const auto full = leasesAt(all);
  // A full Range is no error: the Result succeeds and holds an empty optional.
  auto found = findFreeIP(full, std::span(&range, 1));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(found->has_value());

  const std::string spare = all[5];
  all.erase(all.begin() + 5);
  found = findFreeIP(leasesAt(all), std::span(&range, 1));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->ip.toString(), spare);
  EXPECT_TRUE(pool->contains(*net::parseV4(spare)));
  // The gateway .12 sits in the gap between the two spans, and .15 is the first address past the
  // end; they try both ways contains can say no.
  EXPECT_FALSE(pool->contains(*net::parseV4("192.0.2.12")));
  EXPECT_FALSE(pool->contains(*net::parseV4("192.0.2.15")));
}

// Three Ranges drop out for different reasons: a gateway outside its network, the type IPv6, and
// an IPv4-mapped network. The others must keep their list order and are not sorted by name.
TEST(UsageTest, InvalidRangesAreLeftOutAndOrderIsKept) {
  const std::vector<v1::Range> ranges = {
      makeRange("b", "198.51.100.0/24", "198.51.100.1"),
      makeRange("bad-gateway", "192.0.2.0/24", "198.51.100.1"),
      makeRange("v6", "2001:db8::/64", "2001:db8::1", {}, "IPv6"),
      makeRange("mapped", "::ffff:192.0.2.0/120", "192.0.2.1"),
      makeRange("a", "192.0.2.0/24", "192.0.2.1"),
      // Overlaps "a": a Lease in both counts in both.
      makeRange("a-part", "192.0.2.0/24", "192.0.2.1", {Sub{"192.0.2.2", "192.0.2.9"}}),
  };
  const auto leases = leasesAt({"192.0.2.5", "198.51.100.9"});
  const auto got = usage(ranges, leases);
  std::vector<std::string> names;
  for (const RangeUsage& u : got) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "a-part"}));
  ASSERT_EQ(got.size(), 3u);
  // The percentage is compared exactly, not within a tolerance. That works because 100.0 * 1 / 253
  // and 100.0 / 253 are the same division.
  EXPECT_EQ(got[0], (RangeUsage{.name = "b",
                                .network = "198.51.100.0/24",
                                .gateway = "198.51.100.1",
                                .size = 253,
                                .used = 1,
                                .free = 252,
                                .used_percent = 100.0 / 253}));
  EXPECT_EQ(got[1].used, 1u);
  EXPECT_EQ(got[2].used, 1u);
  // .2 to .9 is 8 addresses, with none of the reserved ones among them.
  EXPECT_EQ(got[2].size, 8u);
}

// 100,000 Leases over ten Ranges of 198.18.0.0/15: sub-range k holds
// 198.18.0.0 + [12000k, 12000k + 11999], the Leases the first 100,000
// addresses of the network, in random order.
TEST(UsageTest, ManyLeases) {
  const std::uint32_t base = *net::parseV4("198.18.0.0");
  std::vector<v1::Range> ranges;
  // Each Range has the same /15 network and differs only in its sub-range, so the network address
  // and gateway are shared by all ten. The last sub-range ends at offset 119999, short of the
  // network's last address at offset 131071.
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::uint32_t from = base + 12000 * k;
    ranges.push_back(makeRange(
        "r" + std::to_string(k), "198.18.0.0/15", "198.18.0.1",
        {Sub{net::IP::fromV4(from).toString(), net::IP::fromV4(from + 11999).toString()}}));
  }
  std::vector<v1::Lease> leases;
  leases.reserve(100000);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    leases.push_back(makeLease("l", net::IP::fromV4(base + i).toString(), "c"));
  }
  // The fixed seed gives the same order in each run. Shuffling matters because Leases already in
  // address order would leave the sort in leasedV4 little to do.
  std::shuffle(leases.begin(), leases.end(), std::mt19937(7));

  // Only the call to usage is timed; building the Leases is left out.
  const auto start = std::chrono::steady_clock::now();
  const auto got = usage(ranges, leases);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), 10u);
  for (std::uint32_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    // The network address and the gateway fall into the first sub-range.
    const std::uint64_t size = k == 0 ? 11998 : 12000;
    // The Leases cover offsets 0 to 99999. Sub-ranges 0 to 7 end at 95999 and are full; number 8
    // starts at 96000 and has 4000 leased; number 9 starts at 108000 and has none.
    const std::uint64_t used = k < 8 ? size : k == 8 ? 4000 : 0;
    EXPECT_EQ(got[k].size, size);
    EXPECT_EQ(got[k].used, used);
  }
  // Bounded for a sanitizer build on a busy machine: this catches a cost
  // per Lease and Range pair, not a slow parse.
  EXPECT_LT(took, std::chrono::seconds(2));
  std::cout << "usage of 100000 Leases over 10 Ranges: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
}

}  // namespace
}  // namespace plova::alloc
