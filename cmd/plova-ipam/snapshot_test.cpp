#include "cmd/plova-ipam/snapshot.h"

#include <gtest/gtest.h>

#include "cmd/plova-ipam/existing_lease.h"
#include "cmd/plova-ipam/fake_kube_client.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {
namespace {

using testing::apiError;
using testing::FakeKubeClient;
using testing::makeLease;
using testing::makeRange;

using Sub = v1::AvailableRange;

TEST(ValidRangeTest, Shapes) {
  const struct {
    const char* name;
    v1::Range range;
    bool valid;
  } cases[] = {
      {"plain", makeRange("r", "192.0.2.0/24", "192.0.2.1"), true},
      {"type in lower case", makeRange("r", "192.0.2.0/24", "192.0.2.1", {}, "ipv4"), false},
      {"type IPv6", makeRange("r", "192.0.2.0/24", "192.0.2.1", {}, "IPv6"), false},
      {"host bits in network", makeRange("r", "192.0.2.1/24", "192.0.2.1"), false},
      {"network unparsable", makeRange("r", "192.0.2.0", "192.0.2.1"), false},
      {"gateway unparsable", makeRange("r", "192.0.2.0/24", "gw"), false},
      {"gateway outside", makeRange("r", "192.0.2.0/24", "192.0.3.1"), false},
      {"gateway is the network address", makeRange("r", "192.0.2.0/24", "192.0.2.0"), true},
      {"gateway is the last address", makeRange("r", "192.0.2.0/24", "192.0.2.255"), true},
      {"sub-ranges fine, gateway inside one",
       makeRange("r", "192.0.2.0/24", "192.0.2.15", {Sub{"192.0.2.10", "192.0.2.20"}}), true},
      {"a single-address sub-range rejects the whole Range",
       makeRange("r", "192.0.2.0/24", "192.0.2.1",
                 {Sub{"192.0.2.10", "192.0.2.20"}, Sub{"192.0.2.30", "192.0.2.30"}}),
       false},
      {"reversed sub-range",
       makeRange("r", "192.0.2.0/24", "192.0.2.1", {Sub{"192.0.2.20", "192.0.2.10"}}), false},
      {"sub-range end outside",
       makeRange("r", "192.0.2.0/24", "192.0.2.1", {Sub{"192.0.2.20", "192.0.3.10"}}), false},
      {"sub-range start outside",
       makeRange("r", "192.0.2.0/24", "192.0.2.1", {Sub{"192.0.1.20", "192.0.2.10"}}), false},
      {"sub-range end unparsable",
       makeRange("r", "192.0.2.0/24", "192.0.2.1", {Sub{"192.0.2.20", ""}}), false},
      {"null sub-range", makeRange("r", "192.0.2.0/24", "192.0.2.1", {std::nullopt}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validRange(c.range), c.valid);
  }
}

class SnapshotTest : public ::testing::Test {
 protected:
  IPAM ipam() {
    IPAM i;
    i.kube = &fake_;
    i.args = std::make_shared<const cni::CmdArgs>();
    return i;
  }
  FakeKubeClient fake_;
};

TEST_F(SnapshotTest, ValidRangesKeepListOrderAndWholeObjects) {
  fake_.ranges = {makeRange("a", "192.0.2.0/24", "192.0.2.1", {}, "IPv6"),
                  makeRange("b", "192.0.2.0/24", "192.0.2.1"),
                  makeRange("c", "198.51.100.1/24", "198.51.100.1"),
                  makeRange("d", "198.51.100.0/24", "198.51.100.1")};
  fake_.ranges[3].metadata.resource_version = "42";
  auto got = validRanges(ipam(), kube::Context::background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], fake_.ranges[1]);
  EXPECT_EQ((*got)[1], fake_.ranges[3]);
}

TEST_F(SnapshotTest, ValidRangesErrors) {
  auto none = validRanges(ipam(), kube::Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no valid ranges found");

  fake_.ranges = {makeRange("a", "192.0.2.0/24", "192.0.2.1")};
  fake_.range_list_error = apiError(403, "Forbidden", "ranges is forbidden");
  auto refused = validRanges(ipam(), kube::Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ranges is forbidden");
  EXPECT_TRUE(kube::isForbidden(refused.error()));
}

TEST_F(SnapshotTest, ListsRunUnderTheirOwnTimeoutWithinTheCaller) {
  fake_.ranges = {makeRange("a", "192.0.2.0/24", "192.0.2.1")};
  IPAM i = ipam();
  i.limits.list_timeout = std::chrono::seconds(5);
  const auto before = kube::Clock::now();
  ASSERT_TRUE(refresh(i, kube::Context::background()));
  ASSERT_EQ(fake_.deadlines.size(), 2u);
  for (const auto& d : fake_.deadlines) {
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, before + std::chrono::seconds(5));
    EXPECT_LE(*d, kube::Clock::now() + std::chrono::seconds(5));
  }

  fake_.deadlines.clear();
  const auto soon = kube::Clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(refresh(i, kube::Context::withDeadline(soon)));
  for (const auto& d : fake_.deadlines) EXPECT_EQ(d, soon);
}

TEST_F(SnapshotTest, CurrentLeasesDropsUnparsableAddresses) {
  fake_.leases = {makeLease("a", "192.0.2.5", "c1"), makeLease("b", "garbage", "c2"),
                  makeLease("c", "fd00::1", "c3"), makeLease("d", "", "c4")};
  auto got = currentLeases(ipam(), kube::Context::background());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].metadata.name, "a");
  EXPECT_EQ((*got)[1].metadata.name, "c");

  fake_.leases.clear();
  auto empty = currentLeases(ipam(), kube::Context::background());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SnapshotTest, LeaseListFailureIsTheListErrorObject) {
  fake_.ranges = {makeRange("a", "192.0.2.0/24", "192.0.2.1")};
  fake_.lease_list_error = apiError(403, "Forbidden", "leases is forbidden");
  auto got = refresh(ipam(), kube::Context::background());
  ASSERT_FALSE(got);
  EXPECT_EQ(cni::toPluginError(got.error()),
            (cni::PluginError{999, "list", "leases is forbidden"}));
}

TEST_F(SnapshotTest, RefreshStopsAtTheRangeError) {
  auto got = refresh(ipam(), kube::Context::background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kNoValidRanges));
  EXPECT_EQ(fake_.lease_lists, 0);
}

TEST(FindExistingLeaseTest, Lookups) {
  const auto wide = makeRange("wide", "192.0.0.0/16", "192.0.0.1");
  const auto narrow = makeRange("narrow", "192.0.2.0/24", "192.0.2.1",
                                {Sub{"192.0.2.100", "192.0.2.200"}});
  const struct {
    const char* name;
    std::vector<v1::Lease> leases;
    std::vector<v1::Range> ranges;
    const char* container;
    const char* want_lease;  // nullptr: none
    const char* want_range;
  } cases[] = {
      {"by container",
       {makeLease("l1", "192.0.2.5", "c1"), makeLease("l2", "192.0.2.6", "c2")},
       {narrow},
       "c2",
       "l2",
       "narrow"},
      {"first of two wins",
       {makeLease("l1", "192.0.2.5", "c1"), makeLease("l2", "192.0.2.9", "c1")},
       {narrow},
       "c1",
       "l1",
       "narrow"},
      {"letter case matters", {makeLease("l1", "192.0.2.5", "C1")}, {narrow}, "c1", nullptr, nullptr},
      {"outside sub-ranges still matches", {makeLease("l1", "192.0.2.5", "c1")}, {narrow}, "c1",
       "l1", "narrow"},
      {"first containing Range wins", {makeLease("l1", "192.0.2.7", "c1")}, {wide, narrow}, "c1",
       "l1", "wide"},
      {"no Lease", {}, {narrow}, "c1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findExistingLease(c.container, c.leases, c.ranges);
    ASSERT_TRUE(got) << got.error().message();
    if (c.want_lease == nullptr) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->lease.metadata.name, c.want_lease);
    EXPECT_EQ((*got)->range.metadata.name, c.want_range);
    EXPECT_EQ((*got)->ip.toString(), (*got)->lease.spec.ip);
  }
}

TEST(FindExistingLeaseTest, Errors) {
  const auto narrow = makeRange("narrow", "192.0.2.0/24", "192.0.2.1");
  const struct {
    const char* name;
    v1::Lease lease;
    v1::Range range;
    const char* error;
  } cases[] = {
      {"Range vanished", makeLease("l1", "192.0.3.5", "c1"), narrow,
       "unable to find matching range for lease IP 192.0.3.5 and lease l1"},
      {"address unparsable", makeLease("l1", "x", "c1"), narrow,
       "unable to parse lease IP x in lease l1"},
      {"network unparsable", makeLease("l1", "192.0.2.5", "c1"),
       makeRange("bad", "192.0.2.0", "192.0.2.1"), "unable to parse network CIDR 192.0.2.0 in range bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<v1::Lease> leases = {makeLease("other", "x", "c0"), c.lease};
    const std::vector<v1::Range> ranges = {c.range};
    auto got = findExistingLease("c1", leases, ranges);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace plova::ipam
