/*
 * Checks the pool view without a cluster: poolRows runs on hand-made Ranges and Leases, and the
 * percentage is checked through the raw number, the table and the JSON. The fixture's data is
 * constant and shared by the cases in its one test, so changing an address there shifts several
 * expectations at once.
 */
#include "cmd/plovactl/pools.h"

#include <gtest/gtest.h>

#include "alloc/provenance.h"
#include "alloc/testing.h"

namespace plova::ctl {
namespace {

using alloc::testing::makeLease;
using alloc::testing::makeRange;

class PoolsTest : public ::testing::Test {
 protected:
  static v1::Lease lease(const std::string& ip, const std::string& node, const std::string& pod) {
    v1::Lease l = makeLease("l-" + ip, ip, "c-" + ip, "cni/plova-ipam/" + node);
    if (!pod.empty()) l.metadata.annotations[std::string(alloc::kPodAnnotation)] = pod;
    return l;
  }

  std::vector<std::string> names(const std::vector<PoolRow>& rows) {
    std::vector<std::string> out;
    for (const PoolRow& r : rows) out.push_back(r.usage.name);
    return out;
  }

  const std::vector<v1::Range> ranges_ = {
      makeRange("wide", "192.0.2.0/24", "192.0.2.1"),
      makeRange("broken", "192.0.2.0/24", "198.51.100.1"),
      makeRange("part", "192.0.2.0/24", "192.0.2.1",
                {v1::AvailableRange{"192.0.2.8", "192.0.2.11"}}),
      makeRange("other", "198.51.100.0/30", "198.51.100.1"),
  };
  const std::vector<v1::Lease> leases_ = {
      lease("192.0.2.10", "n2", "ns/b"), lease("192.0.2.9", "n1", "ns/a"),
      lease("192.0.2.200", "n1", ""),    lease("198.51.100.2", "n2", ""),
      lease("203.0.113.5", "n1", ""),
  };
};

TEST_F(PoolsTest, NarrowsByNameAndNode) {
  auto rows = poolRows(ranges_, leases_, PoolQuery{});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"wide", "part", "other"}));
  // Leases were not asked for, so the list stays empty although "wide" has three.
  EXPECT_TRUE(rows->front().leases.empty());

  rows =
      poolRows(ranges_, leases_, PoolQuery{.names = {"other", "part"}, .leases = true, .node = ""});
  ASSERT_TRUE(rows) << rows.error().message();
  // The names were given as other, part; the rows come back in the order of ranges_.
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"part", "other"}));
  // By address, not by list order.
  std::vector<std::string> ips;
  for (const PoolLease& l : (*rows)[0].leases) ips.push_back(l.ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.9", "192.0.2.10"}));
  EXPECT_EQ((*rows)[0].leases[0], (PoolLease{.name = "l-192.0.2.9",
                                             .ip = "192.0.2.9",
                                             .container = "c-192.0.2.9",
                                             .agent = "cni/plova-ipam/n1",
                                             .node = "n1",
                                             .pod = "ns/a",
                                             .assigned = ""}));
  ASSERT_EQ((*rows)[1].leases.size(), 1u);

  // The node narrows the Leases, not the numbers.
  rows = poolRows(ranges_, leases_, PoolQuery{.names = {}, .leases = true, .node = "n1"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> wide;
  for (const PoolLease& l : (*rows)[0].leases) wide.push_back(l.ip);
  EXPECT_EQ(wide, (std::vector<std::string>{"192.0.2.9", "192.0.2.200"}));
  EXPECT_EQ((*rows)[0].usage.used, 3u);
  // The only Lease in "other" was written by n2; its row stays, with an empty list.
  EXPECT_TRUE((*rows)[2].leases.empty());

  // A valid name comes first in each query, so this also shows that one good name does not rescue
  // the call.
  for (const char* name : {"absent", "broken"}) {
    SCOPED_TRACE(name);
    rows =
        poolRows(ranges_, leases_, PoolQuery{.names = {"wide", name}, .leases = false, .node = ""});
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().message().find(name), std::string::npos) << rows.error().message();
  }
}

// Each case gives the expected count of hundredths and the table text. 99999 of 100000 must stay
// at 99.9% and not round up to full; 1 of 16777213 floors to zero.
TEST(PoolsPercentTest, RoundsDownAndEmptyIsFull) {
  const struct {
    std::uint64_t size, used, hundredths;
    std::string text;
  } cases[] = {
      {3, 1, 3333, "33.3%"},   {3, 2, 6666, "66.6%"},   {100000, 99999, 9999, "99.9%"},
      {4, 4, 10000, "100.0%"}, {0, 0, 10000, "100.0%"}, {16777213, 1, 0, "0.0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const alloc::RangeUsage u{.name = "r",
                              .network = "192.0.2.0/24",
                              .gateway = "192.0.2.1",
                              .size = c.size,
                              .used = c.used,
                              .free = c.size - c.used,
                              .used_percent = 0};
    EXPECT_EQ(usedPercentScaled(u, 2), c.hundredths);
    const PoolRow row{.usage = u, .leases = {}};
    const std::string table = renderPools(std::span(&row, 1), false);
    // The leading blanks and the newline pin the whole last cell; without the blanks, "0.0%" would
    // also match inside "100.0%".
    EXPECT_NE(table.find("   " + c.text + "\n"), std::string::npos) << table;
    EXPECT_DOUBLE_EQ(poolsToJson(std::span(&row, 1), false)[0]["usedPercent"].get<double>(),
                     double(c.hundredths) / 100);
  }
}

}  // namespace
}  // namespace plova::ctl
