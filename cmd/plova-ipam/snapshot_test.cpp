/*
 * Runs the snapshot functions against a fake client that holds the Ranges, Leases and errors to
 * serve and records the deadline of each list call. The tests fix which objects are filtered out,
 * how errors come back, which deadline a list runs under and that Ranges are read before Leases.
 */
#include "cmd/plova-ipam/snapshot.h"

#include <gtest/gtest.h>

#include "cmd/plova-ipam/fake_kube_client.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {
namespace {

using testing::apiError;
using testing::FakeKubeClient;
using testing::makeLease;
using testing::makeRange;


class SnapshotTest : public ::testing::Test {
 protected:
  // Only the client and empty call arguments are filled in; a test that cares about limits sets
  // them itself.
  IPAM ipam() {
    IPAM i;
    i.kube = &fake_;
    i.args = std::make_shared<const cni::CmdArgs>();
    return i;
  }
  // The IPAM holds a pointer to this fake, so a test can change the lists or errors between calls.
  FakeKubeClient fake_;
};

TEST_F(SnapshotTest, ValidRangesKeepListOrderAndWholeObjects) {
  fake_.ranges = {makeRange("a", "192.0.2.0/24", "192.0.2.1", {}, "IPv6"),
                  makeRange("b", "192.0.2.0/24", "192.0.2.1"),
                  makeRange("c", "198.51.100.1/24", "198.51.100.1"),
                  makeRange("d", "198.51.100.0/24", "198.51.100.1")};
  // A field the filter has no use for, set to show that the whole object is carried over.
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
  // A valid Range is present, so the failure can come only from the list call, and its type must
  // survive for isForbidden.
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
    // The deadline was computed at some moment between before and now, so it must lie between
    // those two times plus five seconds.
    EXPECT_GE(*d, before + std::chrono::seconds(5));
    EXPECT_LE(*d, kube::Clock::now() + std::chrono::seconds(5));
  }

  fake_.deadlines.clear();
  // One second is sooner than the five of list_timeout, so the caller's deadline must reach both
  // lists unchanged.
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

  // Unlike Ranges, having no Leases at all is a success.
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
  // The Lease list must not even be asked for once the Ranges have failed.
  EXPECT_EQ(fake_.lease_lists, 0);
}

}  // namespace
}  // namespace plova::ipam
