#include "cmd/plova-ipam-agent/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "alloc/provenance.h"
#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/fake_kube_client.h"

namespace plova::agent {
namespace {

using ipam::testing::makeLease;
using ipam::testing::makeRange;

net::IP v4(std::uint32_t v) { return net::IP::fromV4(v); }

// Random insertions and removals: the runs must answer every first-fit
// question as the plugin's list does, and count as a set would.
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
    const alloc::LeasedList list(leases);
    const auto from = static_cast<std::uint32_t>(kBase + rng() % 100);
    const auto to = static_cast<std::uint32_t>(from + rng() % 40);
    const std::uint32_t reserved[] = {static_cast<std::uint32_t>(kBase + rng() % 100),
                                      static_cast<std::uint32_t>(kBase + rng() % 100)};
    ASSERT_EQ(taken.firstFreeV4(from, to, reserved), list.firstFreeV4(from, to, reserved))
        << "step " << step << " from " << from - kBase << " to " << to - kBase;
    ASSERT_EQ(taken.contains(v4(from)), list.contains(v4(from)));
    const std::set<std::uint32_t> distinct(held.begin(), held.end());
    ASSERT_EQ(taken.countV4(from, to), static_cast<std::uint64_t>(std::distance(
                                           distinct.lower_bound(from), distinct.upper_bound(to))))
        << "step " << step;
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
  std::unique_ptr<const alloc::ClusterView> view(ipam::NeedRanges need = ipam::NeedRanges::kYes) {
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
  // Provenance, kept in the compact form, and with a pod UID of another
  // form, kept whole.
  v1::Lease traced = plain;
  traced.metadata.name = "192-0-2-6";
  traced.spec.ip = "192.0.2.6";
  traced.spec.for_ = "c6";
  alloc::recordProvenance(traced, alloc::Provenance{"net", "eth0", "shop", "web-0",
                                                    "0c1b2a39-4857-4675-8493-a2b1c0d9e8f7"});
  v1::Lease traced_odd = traced;
  traced_odd.metadata.name = "192-0-2-7";
  traced_odd.spec.ip = "192.0.2.7";
  traced_odd.spec.for_ = "c7";
  traced_odd.metadata.annotations["ipam.plova.dev/pod-uid"] = "u-7";
  v1::Lease odd_uid = makeLease("192-0-2-8", "192.0.2.8", "c8");
  odd_uid.metadata.uid = "u-8";
  for (const v1::Lease& l : {plain, labelled, traced, traced_odd, odd_uid}) index.watchedLease(l);
  auto v = view();
  EXPECT_EQ(v->leaseOf("c4"), plain);
  EXPECT_EQ(v->leaseOf("c5"), labelled);
  EXPECT_EQ(v->leaseOf("c6"), traced);
  EXPECT_EQ(v->leaseOf("c7"), traced_odd);
  EXPECT_EQ(v->leaseOf("c8"), odd_uid);
  EXPECT_EQ(v->leasesBy("cni/plova-ipam/n"),
            (std::vector<v1::Lease>{plain, traced, traced_odd}));
}

TEST_F(IndexTest, ChangesOneByOne) {
  index.watchedLeaseGone(makeLease("192-0-2-2", "192.0.2.2", "c1"));
  index.watchedLease(makeLease("192-0-2-3", "192.0.2.4", "c3"));  // rewritten in place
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

// The metrics' and the Range status's counts: what alloc::usage counts over
// a list, never the addresses held for writes in flight.
TEST_F(IndexTest, UsageCountsLeasesAsAListWould) {
  index.watchedLease(makeLease("192-0-2-4", "::ffff:192.0.2.4", "c4"));  // mapped notation
  index.watchedLease(makeLease("192-0-2-4b", "192.0.2.4", "c5"));        // one address, twice
  ASSERT_TRUE(index.reserve(*net::parseIP("192.0.2.5")));
  index.markTaken("192-0-2-6", *net::parseIP("192.0.2.6"));
  const std::vector<alloc::RangeUsage> got = index.usage();
  EXPECT_EQ(got, alloc::usage(index.ranges(), index.leases()));
  ASSERT_EQ(got.size(), 2u);  // "a-bad" is left out
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[1].size, 5u);  // 192.0.2.0/29 but network, broadcast and gateway
  EXPECT_EQ(got[1].used, 3u);  // .2, .3, .4
  EXPECT_EQ(index.rangeCount(), 3u);
  EXPECT_EQ(index.leaseCount(), 4u);  // the unreadable one is not kept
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
  index.watchedLease(makeLease("192-0-2-6", "192.0.2.6", "other"));
  index.watchedLeaseGone(makeLease("192-0-2-6", "192.0.2.6", "other"));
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

v1::Lease at(std::string version, std::string for_ = "c1") {
  v1::Lease l = makeLease("192-0-2-9", "192.0.2.9", std::move(for_));
  l.metadata.resource_version = std::move(version);
  return l;
}

// The watch and the answers to the agent's own writes reach the index in
// either order; what it holds afterwards is the newest the server said.
TEST(IndexOrderTest, AnswersAndEventsInEitherOrder) {
  using Step = std::function<void(Index&)>;
  const auto answered = [](std::string v, std::string for_ = "c1") -> Step {
    return [=](Index& i) { i.answeredLease(at(v, for_)); };
  };
  const auto watched = [](std::string v, std::string for_ = "c1") -> Step {
    return [=](Index& i) { i.watchedLease(at(v, for_)); };
  };
  const auto deleted = [](std::string v) -> Step {
    return [=](Index& i) { i.watchedLeaseGone(at(v)); };
  };
  const auto relisted = [](std::vector<v1::Lease> items, std::string v) -> Step {
    return [=](Index& i) { (void)i.replaceLeases(items, v); };
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* held;  // the version held, "" for none
    const char* for_;
  } cases[] = {
      {"create answered, then the update event after it", {answered("11"), watched("12")}, "12",
       "c1"},
      {"update event first, the create's answer late",
       {watched("11"), watched("12"), answered("11")}, "12", "c1"},
      {"create answered before the watch saw it", {answered("11")}, "11", "c1"},
      {"the watch catches up with the answer", {answered("11"), watched("11")}, "11", "c1"},
      {"delete event, then the create's answer late",
       {watched("11"), deleted("13"), answered("11")}, "", ""},
      {"re-created by the agent, then the older delete event",
       {watched("11"), answered("14", "c2"), deleted("13")}, "14", "c2"},
      {"a bookmark past the answer", {[](Index& i) { i.watchedVersion("20"); }, answered("15")},
       "", ""},
      {"relisted at an older version than the answer", {answered("21"), relisted({}, "20")},
       "21", "c1"},
      {"relisted after the answer", {answered("11"), relisted({at("12", "c3")}, "15")}, "12",
       "c3"},
      {"relisted after the answer, deleted since", {answered("11"), relisted({}, "15")}, "", ""},
      {"own delete answered, the write was the last", {answered("11"),
        [](Index& i) { i.answeredLeaseGone("192-0-2-9", "11"); }}, "", ""},
      {"own delete answered for an older version",
       {watched("16", "c2"), [](Index& i) { i.answeredLeaseGone("192-0-2-9", "11"); }}, "16",
       "c2"},
      {"versions of another form: taken as they come", {watched("b"), answered("a")}, "a", "c1"},
      // A read that found nothing while the index held nothing, answered
      // after the watch's event for another node's create: what the watch
      // passed stays.
      {"a read that found nothing, answered after the watch's create",
       {watched("11", "c2"), [](Index& i) { i.answeredLeaseGone("192-0-2-9", ""); }},
       "11",
       "c2"},
      {"a read that found nothing, answered after the watch re-created it",
       {watched("11"), deleted("12"), watched("13", "c2"),
        [](Index& i) { i.answeredLeaseGone("192-0-2-9", "11"); }},
       "13",
       "c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index index;
    index.replaceRanges({makeRange("net", "192.0.2.0/24", "192.0.2.1")});
    (void)index.replaceLeases({}, "10");
    for (const Step& step : c.steps) step(index);
    EXPECT_EQ(index.leaseVersion("192-0-2-9"), c.held);
    auto v = index.view(ipam::IPAM{}, kube::Context::background(), ipam::NeedRanges::kYes);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->leased().contains(*net::parseIP("192.0.2.9")), *c.held != '\0');
    const auto lease = (*v)->leaseOf(c.for_);
    if (*c.held != '\0') {
      ASSERT_TRUE(lease);
      EXPECT_EQ(lease->metadata.resource_version, c.held);
    }
  }
}

TEST(IndexOrderTest, ARelistCountsWhatItCorrects) {
  Index index;
  EXPECT_EQ(index.replaceLeases({at("5", "c1"), makeLease("junk", "not an address", "c2")}, "6"),
            1u);
  v1::Lease other = makeLease("192-0-2-7", "192.0.2.7", "c7");
  other.metadata.resource_version = "7";
  index.answeredLease(other);
  v1::Lease mine = makeLease("192-0-2-8", "192.0.2.8", "c8");
  mine.metadata.resource_version = "30";
  index.answeredLease(mine);  // written after the next list was taken
  v1::Lease added = makeLease("192-0-2-6", "192.0.2.6", "c6");
  added.metadata.resource_version = "8";
  // 192-0-2-9 changed, 192-0-2-7 gone, 192-0-2-6 new; junk is never held.
  EXPECT_EQ(index.replaceLeases({at("9", "c1"), added, makeLease("junk", "x", "c2")}, "20"), 3u);
  EXPECT_EQ(index.leaseVersion("192-0-2-8"), "30");
  EXPECT_EQ(index.leaseVersion("192-0-2-7"), "");
  EXPECT_EQ(index.leasesVersion(), "20");
  EXPECT_EQ(index.replaceLeases({at("9", "c1"), added, mine}, "31"), 0u);
}

// Lease i of 192.0.2.0/24 at `version`, for container "c<i % 7>" (several
// Leases share a container, so the lead among them matters).
v1::Lease numbered(int i, int version) {
  const std::string ip = "192.0.2." + std::to_string(i);
  v1::Lease l = makeLease("192-0-2-" + std::to_string(100 + i), ip, "c" + std::to_string(i % 7));
  l.metadata.resource_version = std::to_string(version);
  return l;
}

// What a handler can see of the index, for comparison.
struct Seen {
  std::vector<v1::Lease> leases;
  std::vector<bool> taken;         // 192.0.2.0..255
  std::vector<std::string> leads;  // each container's Lease
  std::vector<alloc::RangeUsage> usage;
  std::string version;
  bool operator==(const Seen&) const = default;
};

Seen seen(Index& index) {
  Seen out{index.leases(), {}, {}, index.usage(), index.leasesVersion()};
  auto v = index.view(ipam::IPAM{}, kube::Context::background(), ipam::NeedRanges::kYes);
  EXPECT_TRUE(v);
  for (std::uint32_t a = 0; a < 256; ++a) {
    out.taken.push_back((*v)->leased().contains(v4(0xC0000200 + a)));
  }
  for (int c = 0; c < 7; ++c) {
    const auto l = (*v)->leaseOf("c" + std::to_string(c));
    out.leads.push_back(l ? l->metadata.name : "");
  }
  return out;
}

// A list taken in pages, whatever their size and with a start abandoned
// part-way (its continue token expired, its snapshot older), leaves the
// index as one whole list does: what the agent wrote after the list stays,
// what the list no longer holds goes, and the corrections are counted
// alike when the list did not start again.
TEST(IndexPagedListTest, PagesGiveWhatAWholeListGives) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Before: Leases 2..199, some at older versions than the list's.
    std::vector<v1::Lease> before;
    std::vector<v1::Lease> listed;
    for (int i = 2; i < 200; ++i) {
      const bool in_before = rng() % 4 != 0;
      const bool in_list = rng() % 4 != 0;
      const int v = 10 + static_cast<int>(rng() % 50);
      if (in_before) before.push_back(numbered(i, v));
      if (in_list) listed.push_back(numbered(i, in_before && rng() % 2 ? v : v + 40));
    }
    const int listed_at = 100;
    auto prepare = [&](Index& index) {
      index.replaceRanges({makeRange("net", "192.0.2.0/24", "192.0.2.1")});
      (void)index.replaceLeases(before, "60");
      index.answeredLease(numbered(250, 120));  // written after the list
      index.answeredLease(numbered(251, 70));   // before it, and gone since
      index.markTaken("192-0-2-252", *net::parseIP("192.0.2.252"));
      EXPECT_TRUE(index.reserve(*net::parseIP("192.0.2.253")));
    };
    Index whole;
    prepare(whole);
    const std::size_t corrected = whole.replaceLeases(listed, std::to_string(listed_at));

    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "restarted" : "one start");
      Index paged;
      prepare(paged);
      if (restarted) {
        // An older snapshot's first pages, then its token expired.
        paged.startLeaseList("80");
        std::vector<v1::Lease> stale(before.begin(), before.begin() + before.size() / 2);
        for (v1::Lease& l : stale) l.metadata.resource_version = "75";
        paged.listedLeases(std::move(stale));
      }
      paged.startLeaseList(std::to_string(listed_at));
      for (std::size_t from = 0; from < listed.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 50, listed.size() - from);
        paged.listedLeases({listed.begin() + static_cast<std::ptrdiff_t>(from),
                            listed.begin() + static_cast<std::ptrdiff_t>(from + n)});
        from += n;
      }
      const std::size_t got = paged.finishLeaseList();
      if (!restarted) {
        EXPECT_EQ(got, corrected);
      }
      EXPECT_EQ(seen(paged), seen(whole));
      EXPECT_EQ(paged.leaseVersion("192-0-2-350"), "120");
      EXPECT_EQ(paged.leaseVersion("192-0-2-351"), "");
    }
  }
}

// Between pages the handlers read an index in which every Lease the server
// kept is held throughout, and nothing is served before the first list is
// whole.
TEST(IndexPagedListTest, BetweenPagesNothingKeptIsMissing) {
  Index index;
  index.replaceRanges({makeRange("net", "192.0.2.0/24", "192.0.2.1")});
  std::vector<v1::Lease> all;
  for (int i = 2; i < 102; ++i) all.push_back(numbered(i, i));
  index.startLeaseList("200");
  index.listedLeases({all.begin(), all.begin() + 50});
  EXPECT_FALSE(index.ready());
  index.listedLeases({all.begin() + 50, all.end()});
  EXPECT_FALSE(index.ready());
  EXPECT_EQ(index.finishLeaseList(), 100u);
  EXPECT_TRUE(index.ready());

  // A relist in pages of 10 in which Lease 2 changed and Lease 3 is gone.
  std::vector<v1::Lease> next = all;
  next[0] = numbered(2, 300);
  next.erase(next.begin() + 1);
  index.startLeaseList("400");
  for (std::size_t from = 0; from < next.size(); from += 10) {
    index.listedLeases(
        {next.begin() + static_cast<std::ptrdiff_t>(from),
         next.begin() + static_cast<std::ptrdiff_t>(std::min(from + 10, next.size()))});
    EXPECT_TRUE(index.ready());
    EXPECT_EQ(index.leaseCount(), 100u);  // Lease 3 goes at the finish
    auto v = index.view(ipam::IPAM{}, kube::Context::background(), ipam::NeedRanges::kYes);
    ASSERT_TRUE(v);
    for (int i = 2; i < 102; ++i) EXPECT_TRUE((*v)->leased().contains(v4(0xC0000200 + i))) << i;
  }
  EXPECT_EQ(index.finishLeaseList(), 2u);
  EXPECT_EQ(index.leaseCount(), 99u);
  EXPECT_EQ(index.leaseVersion("192-0-2-102"), "300");
  EXPECT_EQ(index.leasesVersion(), "400");
}

}  // namespace
}  // namespace plova::agent
