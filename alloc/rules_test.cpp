/*
 * Exercises four rules of the allocator on hand-made objects, with no cluster behind them: which
 * Ranges count as valid, which Lease a container already holds, how a Lease's origin is kept in
 * annotations, and when a Lease counts as leaked. Each test is a table of named cases run in one
 * loop. The leak cases build on the annotation round trip, since they write a Provenance into the
 * Lease with recordProvenance before podLeak and nodeLeak judge it; the pod and node lookups are
 * lambdas that answer from the case.
 */
#include <gtest/gtest.h>

#include "alloc/existing_lease.h"
#include "alloc/leak.h"
#include "alloc/provenance.h"
#include "alloc/testing.h"
#include "alloc/valid_range.h"

namespace plova::alloc {
namespace {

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

// A match needs the same container id, letter case included, and a Range whose network holds the
// Lease's address. List order decides ties on both sides: the earlier Lease, then the earlier
// Range.
TEST(FindExistingLeaseTest, Lookups) {
  const auto wide = makeRange("wide", "192.0.0.0/16", "192.0.0.1");
  // The Leases at .5 to .9 lie outside .100 to .200 and are still expected to match: the lookup
  // goes by the network, so narrowing the sub-ranges does not orphan a Lease.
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
    // Finding nothing is a success holding an empty optional, which is why the Result itself is
    // asserted first.
    if (c.want_lease == nullptr) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->lease.metadata.name, c.want_lease);
    EXPECT_EQ((*got)->range.metadata.name, c.want_range);
    // The parsed address must print as the Lease's own text; this can be compared directly because
    // the cases write plain dotted IPv4.
    EXPECT_EQ((*got)->ip.toString(), (*got)->lease.spec.ip);
  }
}

// A Lease that is the container's but cannot be resolved is an error, not a miss: an empty answer
// would hide that the container holds one.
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
    // The first Lease has an unparsable address but belongs to c0. The lookup must pass it by
    // without an error, or the message compared below would name "other" instead of l1.
    const std::vector<v1::Lease> leases = {makeLease("other", "x", "c0"), c.lease};
    const std::vector<v1::Range> ranges = {c.range};
    auto got = findExistingLease("c1", leases, ranges);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Without a network and a non-empty interface there is no Provenance at all. The pod is optional
// and must read as namespace/name: "shop/web/0" and "/web-0" both lose the pod but keep the rest,
// and the UID beside "shop/web/0" is dropped with it.
TEST(ProvenanceTest, ReadBackFromAnnotations) {
  using Annotations = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Annotations annotations;
    std::optional<Provenance> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"network without interface", {{"ipam.plova.dev/network", "net"}}, std::nullopt},
      {"empty interface",
       {{"ipam.plova.dev/network", "net"}, {"ipam.plova.dev/interface", ""}},
       std::nullopt},
      {"no pod",
       {{"ipam.plova.dev/network", "net"}, {"ipam.plova.dev/interface", "eth0"}},
       Provenance{"net", "eth0", "", "", ""}},
      {"a pod",
       {{"ipam.plova.dev/network", "net"},
        {"ipam.plova.dev/interface", "eth0"},
        {"ipam.plova.dev/pod", "shop/web-0"},
        {"ipam.plova.dev/pod-uid", "u1"}},
       Provenance{"net", "eth0", "shop", "web-0", "u1"}},
      {"a pod of another form counts as none",
       {{"ipam.plova.dev/network", "net"},
        {"ipam.plova.dev/interface", "eth0"},
        {"ipam.plova.dev/pod", "shop/web/0"},
        {"ipam.plova.dev/pod-uid", "u1"}},
       Provenance{"net", "eth0", "", "", ""}},
      {"a pod without its namespace",
       {{"ipam.plova.dev/network", "net"},
        {"ipam.plova.dev/interface", "eth0"},
        {"ipam.plova.dev/pod", "/web-0"}},
       Provenance{"net", "eth0", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Lease lease = makeLease("l", "192.0.2.5", "c1");
    // Replaces the whole map, so the case's annotations are all that provenanceOf can see.
    lease.metadata.annotations = c.annotations;
    EXPECT_EQ(provenanceOf(lease), c.want);
    if (!c.want) continue;
    // Written back, the record reads the same.
    v1::Lease again = makeLease("l", "192.0.2.5", "c1");
    // A fresh Lease is used, so annotations left from the first one cannot make the comparison
    // pass.
    recordProvenance(again, *c.want);
    EXPECT_EQ(provenanceOf(again), c.want);
  }
}

// podLeak goes by the pod's UID, so without one it gives no verdict. nodeLeak needs a pod in the
// Provenance, an Agent of the form cni/plova-ipam/ plus a node name, no such Node, and no live
// pod. The last condition covers a host name that differs from its Node's: host-1 has no Node, but
// its pod is alive, so the Lease stays.
TEST(LeakTest, PodAndNodeRules) {
  const Provenance pod{"net", "eth0", "shop", "web-0", "uid-1"};
  const Provenance no_uid{"net", "eth0", "shop", "web-0", ""};
  const Provenance no_pod{"net", "eth0", "", "", ""};
  const struct {
    const char* name;
    std::optional<Provenance> from;
    const char* agent;
    // Empty when the lookup finds no pod. Both rules get this same answer, whatever UID they ask
    // for.
    std::optional<PodPhase> pod_phase;  // the node's pod of uid-1
    bool node_exists;
    std::optional<LeakReason> pod_leak;
    std::optional<LeakReason> node_leak;
  } cases[] = {
      {"alive", pod, "cni/plova-ipam/n1", PodPhase::kAlive, true, std::nullopt, std::nullopt},
      {"pod gone", pod, "cni/plova-ipam/n1", std::nullopt, true, LeakReason::kPodGone,
       std::nullopt},
      {"pod finished", pod, "cni/plova-ipam/n1", PodPhase::kFinished, true,
       LeakReason::kPodFinished, std::nullopt},
      {"node deleted", pod, "cni/plova-ipam/n1", std::nullopt, false, LeakReason::kPodGone,
       LeakReason::kNodeGone},
      {"node deleted, its pod finished", pod, "cni/plova-ipam/n1", PodPhase::kFinished, false,
       LeakReason::kPodFinished, LeakReason::kNodeGone},
      {"no such Node, the pod alive: a host name that is not the Node's", pod,
       "cni/plova-ipam/host-1", PodPhase::kAlive, false, std::nullopt, std::nullopt},
      {"no provenance", std::nullopt, "cni/plova-ipam/n1", std::nullopt, false, std::nullopt,
       std::nullopt},
      {"no pod UID: kept by the pod rule", no_uid, "cni/plova-ipam/n1", std::nullopt, false,
       std::nullopt, LeakReason::kNodeGone},
      {"no pod: a host that is not a node", no_pod, "cni/plova-ipam/podman-host", std::nullopt,
       false, std::nullopt, std::nullopt},
      {"an Agent of another form", pod, "someone/else", PodPhase::kAlive, false, std::nullopt,
       std::nullopt},
      {"an Agent naming no node", pod, "cni/plova-ipam/", PodPhase::kAlive, false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Lease lease = makeLease("l", "192.0.2.5", "c1", c.agent);
    if (c.from) recordProvenance(lease, *c.from);
    // Stays empty when podLeak makes no lookup, as for a Lease without a Provenance; the UID is
    // compared only if one was asked for.
    std::string asked;
    auto phase = podLeak(lease, [&](std::string_view uid) {
      asked = std::string(uid);
      return c.pod_phase;
    });
    EXPECT_EQ(phase, c.pod_leak);
    if (!asked.empty()) {
      EXPECT_EQ(asked, "uid-1");
    }
    std::string node;
    EXPECT_EQ(nodeLeak(
                  lease,
                  [&](std::string_view n) {
                    node = std::string(n);
                    return c.node_exists;
                  },
                  [&](std::string_view) { return c.pod_phase; }),
              c.node_leak);
    // host-1 is the one other name a case may ask about. A lookup of podman-host would fail here,
    // so nodeLeak has to rule out a Lease with no pod before it asks for the Node.
    if (!node.empty() && node != "host-1") {
      EXPECT_EQ(node, "n1");
    }
  }
}

}  // namespace
}  // namespace plova::alloc
