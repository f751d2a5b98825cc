// Leader election against the local control plane: candidates on one
// coordination.k8s.io/v1 Lease.
#include <gtest/gtest.h>

#include <thread>

#include "lib/kube/kube.h"
#include "lib/kube/leader_election.h"
#include "tests/support/cluster.h"

namespace plova::kube {
namespace {

using nlohmann::json;
using plova::testing::Cluster;
using plova::testing::Identity;

constexpr const char* kNs = "plova-election-test";
constexpr const char* kLeaseName = "plova-ipam-agent";

Context soon() { return Context::background().withTimeout(std::chrono::seconds(20)); }

// Time as the test moves it, over a wall clock an hour ahead of this
// machine's.
struct ManualClock {
  Clock::time_point monotonic = Clock::now();

  ElectionClock clock() {
    return {[this] { return monotonic; },
            [] { return std::chrono::system_clock::now() + std::chrono::hours(1); }};
  }
};

class LeaderElectionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace stays: no controller manager finishes its deletion.
    Cluster::get().request(Identity::kAdmin, "POST", "/api/v1/namespaces",
                           json{{"metadata", {{"name", kNs}}}}.dump());
    cleanUp();
  }
  void TearDown() override { cleanUp(); }
  void cleanUp() {
    Cluster::get().request(
        Identity::kAdmin, "DELETE",
        std::string("/apis/coordination.k8s.io/v1/namespaces/") + kNs + "/leases/" + kLeaseName);
  }

  std::unique_ptr<LeaderElector> elector(const std::string& identity, LeaderElectionConfig config,
                                         ElectionClock clock = {}) {
    auto client =
        clientForSetting(Cluster::get().kubeconfig(Identity::kAdmin), Environment::fromProcess());
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return nullptr;
    config.ns = kNs;
    config.name = kLeaseName;
    config.identity = identity;
    auto e = LeaderElector::create(std::move(*client), std::move(config), std::move(clock));
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }
  static bool attempt(LeaderElector& e) {
    auto won = e.tryAcquireOrRenew(soon());
    EXPECT_TRUE(won) << won.error().message();
    return won && *won;
  }
  json stored() {
    auto reply = Cluster::get().request(
        Identity::kAdmin, "GET",
        std::string("/apis/coordination.k8s.io/v1/namespaces/") + kNs + "/leases/" + kLeaseName);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  }
};

TEST_F(LeaderElectionIntegrationTest, OneOfTwoCandidatesLeads) {
  auto a = elector("node-a", {});
  auto b = elector("node-b", {});
  ASSERT_TRUE(a && b);
  // Both find no Lease and race to create it.
  bool won_a = false;
  bool won_b = false;
  std::thread ta([&] { won_a = attempt(*a); });
  std::thread tb([&] { won_b = attempt(*b); });
  ta.join();
  tb.join();
  ASSERT_NE(won_a, won_b);
  LeaderElector& leader = won_a ? *a : *b;
  LeaderElector& other = won_a ? *b : *a;
  EXPECT_EQ(stored()["spec"]["holderIdentity"], leader.config().identity);

  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(attempt(leader));
    EXPECT_FALSE(attempt(other));
  }
  json spec = stored()["spec"];
  EXPECT_EQ(spec["holderIdentity"], leader.config().identity);
  EXPECT_EQ(spec["leaseDurationSeconds"], 15);
  EXPECT_EQ(spec["leaseTransitions"], 0);
}

TEST_F(LeaderElectionIntegrationTest, TakeOverAfterTheLeaderStopsRenewing) {
  auto a = elector("node-a", {});
  ManualClock clock;
  // B's wall clock is an hour ahead: the renewTime A writes looks long
  // expired to it.
  auto b = elector("node-b", {}, clock.clock());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(attempt(*a));
  EXPECT_FALSE(attempt(*b));

  // A renewing keeps the Lease however long B waits between looks.
  for (int round = 0; round < 2; ++round) {
    clock.monotonic += std::chrono::seconds(20);
    ASSERT_TRUE(attempt(*a));
    EXPECT_FALSE(attempt(*b));
  }

  // A stops renewing: B takes over once the duration has passed since it
  // saw A's last renewal.
  clock.monotonic += std::chrono::seconds(14);
  EXPECT_FALSE(attempt(*b));
  clock.monotonic += std::chrono::seconds(1);
  EXPECT_TRUE(attempt(*b));
  json spec = stored()["spec"];
  EXPECT_EQ(spec["holderIdentity"], "node-b");
  EXPECT_EQ(spec["leaseTransitions"], 1);

  // A's renewal carries the version before B's write: a Conflict, not
  // leadership; then it sees B's fresh holding.
  EXPECT_FALSE(attempt(*a));
  EXPECT_FALSE(attempt(*a));
  EXPECT_TRUE(attempt(*b));
  EXPECT_EQ(stored()["spec"]["holderIdentity"], "node-b");
}

TEST_F(LeaderElectionIntegrationTest, RunHandsOverOnOrderlyStop) {
  // A duration longer than the test waits: the follower can only take over
  // because the leader released the Lease.
  LeaderElectionConfig config;
  config.lease_duration = std::chrono::seconds(60);
  config.renew_deadline = std::chrono::seconds(30);
  config.retry_period = std::chrono::milliseconds(200);
  auto a = elector("node-a", config);
  auto b = elector("node-b", config);
  ASSERT_TRUE(a && b);
  std::atomic<bool> stop_a{false};
  std::atomic<bool> stop_b{false};
  std::atomic<bool> both{false};
  std::thread ta([&] { a->run(stop_a); });
  std::thread tb([&] { b->run(stop_b); });
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < limit) {
      if (a->leading() && b->leading()) both = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };

  EXPECT_TRUE(waitFor([&] { return a->leading() || b->leading(); }));
  LeaderElector& leader = a->leading() ? *a : *b;
  LeaderElector& follower = a->leading() ? *b : *a;
  std::atomic<bool>& stop_leader = a->leading() ? stop_a : stop_b;
  stop_leader = true;
  (&leader == a.get() ? ta : tb).join();
  EXPECT_FALSE(leader.leading());
  EXPECT_TRUE(waitFor([&] { return follower.leading(); }));
  EXPECT_FALSE(both);
  EXPECT_EQ(stored()["spec"]["holderIdentity"], follower.config().identity);

  stop_a = true;
  stop_b = true;
  if (ta.joinable()) ta.join();
  if (tb.joinable()) tb.join();
}

}  // namespace
}  // namespace plova::kube
