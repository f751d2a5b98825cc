#include "cmd/plova-ipam-agent/index.h"

#include <gtest/gtest.h>

#include <random>

#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/fake_kube_client.h"

namespace plova::agent {
namespace {

using ipam::testing::makeLease;
using ipam::testing::makeRange;

net::IP v4(std::uint32_t v) { return net::IP::fromV4(v); }

// Random insertions and removals: the runs must answer every first-fit
// question as the plugin's list does.
TEST(TakenAddressesTest, AgreesWithTheListedLeases) {
  std::mt19937 rng(7);                         // 32-bit draws
  constexpr std::uint32_t kBase = 0xC6120000;  // 198.18.0.0
  TakenAddresses taken;
  std::multiset<std::uint32_t> held;
  for (int step = 0; step < 3000; ++step) {
    const auto v = static_cast<std::uint32_t>(kBase + rng() % 96);
    if (rng() % 3 != 0 || !held.contains(v)) {
      taken.add(v4(v));
      held.insert(v);
    } else {
      taken.remove(v4(v));
      held.erase(held.find(v));
    }
    if (step % 10 != 0) continue;
    std::vector<v1::Lease> leases;
    for (std::uint32_t h : std::set<std::uint32_t>(held.begin(), held.end())) {
      leases.push_back(makeLease("l", v4(h).toString(), "c"));
    }
    const ipam::LeasedList list(leases);
    const auto from = static_cast<std::uint32_t>(kBase + rng() % 100);
    const auto to = static_cast<std::uint32_t>(from + rng() % 40);
    const std::uint32_t reserved[] = {static_cast<std::uint32_t>(kBase + rng() % 100),
                                      static_cast<std::uint32_t>(kBase + rng() % 100)};
    ASSERT_EQ(taken.firstFreeV4(from, to, reserved), list.firstFreeV4(from, to, reserved))
        << "step " << step << " from " << from - kBase << " to " << to - kBase;
    ASSERT_EQ(taken.contains(v4(from)), list.contains(v4(from)));
  }
}

TEST(TakenAddressesTest, EdgesOfTheAddressSpace) {
  TakenAddresses taken;
  taken.add(v4(0xFFFFFFFF));
  taken.add(v4(0xFFFFFFFE));
  taken.add(v4(0));
  EXPECT_EQ(taken.firstFreeV4(0xFFFFFFFD, 0xFFFFFFFF, {}), 0xFFFFFFFDu);
  EXPECT_EQ(taken.firstFreeV4(0xFFFFFFFE, 0xFFFFFFFF, {}), std::nullopt);
  EXPECT_EQ(taken.firstFreeV4(0, 5, {}), 1u);
  taken.remove(v4(0xFFFFFFFF));
  EXPECT_EQ(taken.firstFreeV4(0xFFFFFFFE, 0xFFFFFFFF, {}), 0xFFFFFFFFu);
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index.replaceRanges({makeRange("b", "192.0.2.0/29", "192.0.2.1"),
                         makeRange("a-bad", "192.0.2.5/24", "192.0.2.1"),
                         makeRange("a", "198.51.100.0/29", "198.51.100.1")});
    index.replaceLeases({makeLease("192-0-2-3", "192.0.2.3", "c1"),
                         makeLease("192-0-2-2", "192.0.2.2", "c1"),
                         makeLease("junk", "not an address", "c2")});
  }
  std::unique_ptr<const ipam::ClusterView> view(ipam::NeedRanges need = ipam::NeedRanges::kYes) {
    auto v = index.view(ipam::IPAM{}, kube::Context::background(), need);
    EXPECT_TRUE(v) << v.error().message();
    return std::move(*v);
  }
  Index index;
};

TEST_F(IndexTest, ViewIsWhatAListWouldShow) {
  auto v = view();
  ASSERT_EQ(v->ranges().size(), 2u);  // valid ones, in name order
  EXPECT_EQ(v->ranges()[0].metadata.name, "a");
  EXPECT_EQ(v->ranges()[1].metadata.name, "b");
  ASSERT_TRUE(v->leaseOf("c1"));
  EXPECT_EQ(v->leaseOf("c1")->spec.ip, "192.0.2.2");  // the first in list order
  EXPECT_FALSE(v->leaseOf("c2"));                     // an unreadable address is left out
  EXPECT_FALSE(v->leaseOf("C1"));
  EXPECT_TRUE(v->leased().contains(*net::parseIP("192.0.2.3")));
  EXPECT_TRUE(index.ready());
}

// What a handler gets back is the Lease as listed: what an update sends
// must keep its other metadata.
TEST_F(IndexTest, LeasesComeBackAsListed) {
  v1::Lease plain = makeLease("192-0-2-4", "192.0.2.4", "c4", "cni/plova-ipam/n");
  plain.metadata.uid = "6f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";  // kept compact
  plain.metadata.resource_version = "41";
  plain.metadata.generation = 3;
  plain.spec.last_assigned = meta::Time::fromUnix(1700000000);
  v1::Lease labelled = makeLease("192-0-2-5", "192.0.2.5", "c5");
  labelled.metadata.labels = {{"team", "x"}};
  labelled.metadata.finalizers = {"example.com/keep"};
  v1::Lease odd_uid = makeLease("192-0-2-6", "192.0.2.6", "c6");
  odd_uid.metadata.uid = "u-6";
  index.putLease(plain);
  index.putLease(labelled);
  index.putLease(odd_uid);
  auto v = view();
  EXPECT_EQ(v->leaseOf("c4"), plain);
  EXPECT_EQ(v->leaseOf("c5"), labelled);
  EXPECT_EQ(v->leaseOf("c6"), odd_uid);
}

TEST_F(IndexTest, ChangesOneByOne) {
  index.removeLease("192-0-2-2");
  index.putLease(makeLease("192-0-2-3", "192.0.2.4", "c3"));  // rewritten in place
  index.removeRange("a");
  auto v = view();
  EXPECT_FALSE(v->leaseOf("c1"));
  ASSERT_TRUE(v->leaseOf("c3"));
  EXPECT_FALSE(v->leased().contains(*net::parseIP("192.0.2.3")));
  EXPECT_TRUE(v->leased().contains(*net::parseIP("192.0.2.4")));
  ASSERT_EQ(v->ranges().size(), 1u);
  v.reset();
  index.removeRange("b");
  EXPECT_TRUE(index.view(ipam::IPAM{}, kube::Context::background(), ipam::NeedRanges::kYes)
                  .error()
                  .is(ipam::kNoValidRanges));
  EXPECT_TRUE(index.view(ipam::IPAM{}, kube::Context::background(), ipam::NeedRanges::kNo));
}

TEST_F(IndexTest, HeldAndForeignAddressesStayTakenUntilResolved) {
  const net::IP five = *net::parseIP("192.0.2.5");
  const net::IP six = *net::parseIP("192.0.2.6");
  EXPECT_TRUE(index.reserve(five));
  EXPECT_FALSE(index.reserve(five));
  EXPECT_FALSE(index.reserve(*net::parseIP("192.0.2.3")));  // leased
  index.markTaken("192-0-2-6", six);
  EXPECT_TRUE(view()->leased().contains(six));
  // The Lease the server spoke of arrives and goes: the address is free.
  index.putLease(makeLease("192-0-2-6", "192.0.2.6", "other"));
  index.removeLease("192-0-2-6");
  EXPECT_FALSE(view()->leased().contains(six));
  // A write in flight survives a fresh list; a released one is free.
  index.markTaken("192-0-2-6", six);
  index.replaceLeases({});
  EXPECT_TRUE(view()->leased().contains(five));
  EXPECT_FALSE(view()->leased().contains(six));
  index.release(five);
  EXPECT_FALSE(view()->leased().contains(five));
}

TEST(IndexReadyTest, OnlyOnceBothKindsAreListed) {
  Index index;
  EXPECT_FALSE(index.ready());
  index.replaceLeases({});
  EXPECT_FALSE(index.ready());
  index.replaceRanges({});
  EXPECT_TRUE(index.ready());
}

}  // namespace
}  // namespace plova::agent
