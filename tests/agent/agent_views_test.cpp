// The agent's views of the cluster (its index of Leases, its node's pods),
// in process against the local control plane, at interleavings that the
// agent's own threads leave to chance: the real server answers, and the
// test decides what reaches the views when.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "alloc/plan.h"
#include "alloc/provenance.h"
#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "cmd/plova-ipam-agent/sync.h"
#include "cmd/plova-ipam-agent/writer.h"
#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/ipam.h"
#include "lib/kube/load_config.h"
#include "tests/support/cluster.h"

namespace plova::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Holds the answer to a GET of one path, after the server gave it, until
// let go: the seam is the transport's observer, which runs between the
// answer and its caller.
class AnswerGate {
 public:
  void arm(std::string path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    entered_ = false;
    open_ = false;
  }
  void observe(std::string_view method, std::string_view path, long status) {
    std::unique_lock lock(mu_);
    if (method != "GET" || path != path_ || open_) return;
    status_ = status;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The status of the held answer, once one is held.
  long waitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return entered_; });
    return entered_ ? status_ : -1;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  bool entered_ = false;
  bool open_ = true;
  long status_ = 0;
};

class AgentViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "race-" + std::to_string(::getpid()) + "-";
    range_ = prefix_ + "range";
    // Two addresses to give: .10 and .11.
    auto made =
        createRange(range_, "198.51.100.0/24", "198.51.100.1", "198.51.100.10", "198.51.100.11");
    ASSERT_EQ(made.status, 201) << made.body;

    auto config = kube::configForSetting(Cluster::get().kubeconfig(Identity::kAgent),
                                         kube::Environment::fromProcess(), kube::LoadOptions{});
    ASSERT_TRUE(config) << config.error().message();
    kube::TransportOptions watching;
    auto ranges = kube::KubeClient::fromConfig(*config, watching);
    auto leases = kube::KubeClient::fromConfig(*config, watching);
    kube::TransportOptions writing;
    writing.observe = [this](std::string_view method, std::string_view path, long status,
                             std::chrono::nanoseconds) { gate_.observe(method, path, status); };
    auto writer = kube::KubeClient::fromConfig(*config, writing);
    ASSERT_TRUE(ranges && leases && writer);
    range_client_ = std::move(*ranges);
    lease_client_ = std::move(*leases);
    std::vector<std::unique_ptr<kube::KubeClient>> clients;
    clients.push_back(std::move(*writer));
    pool_ = std::make_unique<agent::ClientPool>(std::move(clients));
    writer_ = std::make_unique<agent::IndexedWriter>(*pool_, index_);

    const auto warn = [](std::string_view, std::string_view) {};
    agent::SyncOptions options;
    options.watch_timeout = 2s;  // so that the threads end soon after stop_
    syncs_.emplace_back([this, warn, options] {
      agent::syncKind(agent::Kind::kRange, *range_client_, index_, stop_, warn, range_stats_,
                      options);
    });
    syncs_.emplace_back([this, warn, options] {
      agent::syncKind(agent::Kind::kLease, *lease_client_, index_, stop_, warn, lease_stats_,
                      options);
    });
    ASSERT_TRUE(waitFor([&] { return index_.ready() && hasRange(); })) << "index never ready";
  }

  void TearDown() override {
    gate_.open();
    stop_ = true;
    (void)Cluster::get().request(
        Identity::kAdmin, "DELETE",
        "/api/v1/namespaces/default/pods/" + prefix_ + "pod?gracePeriodSeconds=0");
    removeRange(range_, [&](const std::string& id) { return id.starts_with(prefix_); });
    for (std::thread& t : syncs_) t.join();
  }

  bool hasRange() const {
    for (const v1::Range& r : index_.ranges()) {
      if (r.metadata.name == range_) return true;
    }
    return false;
  }

  template <typename F>
  static bool waitFor(F done, std::chrono::milliseconds limit = 20s) {
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < limit; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return done();
  }

  ipam::IPAM contextFor(const std::string& container) {
    ipam::IPAM ipam;
    auto args = std::make_shared<cni::CmdArgs>();
    args->container_id = container;
    args->if_name = "eth0";
    ipam.args = std::move(args);
    ipam.kube = writer_.get();
    ipam.views = writer_.get();
    ipam.agent = "cni/plova-ipam/race-node-a";
    return ipam;
  }

  std::string prefix_;
  std::string range_;
  AnswerGate gate_;
  agent::Index index_;
  agent::SyncStats range_stats_;
  agent::SyncStats lease_stats_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<kube::KubeClient> range_client_;
  std::unique_ptr<kube::KubeClient> lease_client_;
  std::unique_ptr<agent::ClientPool> pool_;
  std::unique_ptr<agent::IndexedWriter> writer_;
  std::vector<std::thread> syncs_;
};

// A pattern that once lost another node's Lease for minutes: this agent's
// create of an address is left in doubt, its read-back finds nothing, and
// before that answer is handled another node creates the address and the
// watch brings it in. The answer must not undo the event, and an ADD on
// this node must pick another address without meeting "already exists".
TEST_F(AgentViewsTest, AReadBackThatFoundNothingDoesNotUndoTheWatchsCreate) {
  const std::string name = "198-51-100-10";
  const std::string mine = prefix_ + "mine";
  const std::string theirs = prefix_ + "theirs";

  // This node's create of .10 gets no answer: its deadline passes first.
  v1::Lease lease;
  lease.metadata.name = name;
  lease.spec.ip = "198.51.100.10";
  lease.spec.for_ = mine;
  lease.spec.agent = "cni/plova-ipam/race-node-a";
  const auto past = kube::Context::withDeadline(kube::Clock::now() - 1ms);
  ASSERT_FALSE(writer_->createLease(past, lease));
  ASSERT_EQ(index_.leaseVersion(name), "") << "the create reached the server";

  // The next view for that container reads the Lease back; the server
  // answers that it does not exist, and the answer is held.
  gate_.arm(std::string(kLeasesPath) + "/" + name);
  ipam::IPAM ipam = contextFor(mine);
  std::thread reader([&] {
    auto view =
        writer_->view(ipam, kube::Context::background().withTimeout(30s), ipam::NeedRanges::kYes);
    EXPECT_TRUE(view) << view.error().message();
  });
  EXPECT_EQ(gate_.waitHeld(), 404);

  // Meanwhile another node creates .10, and the watch brings it in.
  const json other = {{"apiVersion", "ipam.plova.dev/v1"},
                      {"kind", "Lease"},
                      {"metadata", {{"name", name}}},
                      {"spec",
                       {{"ip", "198.51.100.10"},
                        {"for", theirs},
                        {"agent", "cni/plova-ipam/race-node-b"},
                        {"lastAssigned", "2026-01-01T00:00:00Z"}}}};
  auto created = Cluster::get().request(Identity::kAdmin, "POST", kLeasesPath, other.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string version = json::parse(created.body)["metadata"]["resourceVersion"];
  EXPECT_TRUE(waitFor([&] { return index_.leaseVersion(name) == version; }));

  gate_.open();
  reader.join();
  EXPECT_EQ(index_.leaseVersion(name), version) << "the late answer undid the watch's event";

  // An ADD for this node's container takes .11 at its first attempt.
  ipam.log = cni::PluginLogger([](std::string_view) {}, cni::PluginLogger::Style::kPlain);
  const auto add_ctx = kube::Context::background().withTimeout(30s);
  ASSERT_TRUE(ipam::runAdd(ipam, add_ctx)) << "met the other node's Lease";
  ASSERT_TRUE(ipam.ipconfig);
  EXPECT_EQ(ipam.ipconfig->address.toString(), "198.51.100.11");
}

// A Lease written for a pod that the pod view has not seen yet (its watch
// behind the Lease watch) is not a leak candidate while the pod lives, and
// once the pod is gone its grace counts from when that could be known, not
// from when the Lease was first met.
TEST_F(AgentViewsTest, TheGraceCountsFromAPodViewThatCouldKnowThePod) {
  const Cluster& cluster = Cluster::get();
  const std::string pod_name = prefix_ + "pod";
  const std::string pods_path = "/api/v1/namespaces/default/pods";
  // The pod view as it stood before the pod: listed, then held back.
  agent::PodSet pods;
  {
    auto listed = cluster.request(Identity::kAdmin, "GET",
                                  pods_path + "?fieldSelector=spec.nodeName%3Drace-node-a");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json list = json::parse(listed.body);
    pods.replace(list["items"]);
    pods.reached(list["metadata"]["resourceVersion"].get<std::string>());
  }
  // Pods need their namespace's default service account, which a plane
  // without a controller manager does not make (409: made already).
  (void)cluster.request(Identity::kAdmin, "POST", "/api/v1/namespaces/default/serviceaccounts",
                        R"({"metadata":{"name":"default"}})");
  const json pod = {{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata", {{"name", pod_name}, {"namespace", "default"}}},
                    {"spec",
                     {{"nodeName", "race-node-a"},
                      {"automountServiceAccountToken", false},
                      {"containers", {{{"name", "c"}, {"image", "plova-test/none"}}}}}}};
  auto made = cluster.request(Identity::kAdmin, "POST", pods_path, pod.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string uid = json::parse(made.body)["metadata"]["uid"];

  // Its Lease, written as an ADD through this agent writes it.
  const std::string container = prefix_ + "ctr";
  v1::Lease lease = alloc::leaseToWrite(std::nullopt, *net::parseIP("198.51.100.10"), container,
                                        "cni/plova-ipam/race-node-a", meta::Time::now(),
                                        alloc::Provenance{.network = "net",
                                                          .interface = "eth0",
                                                          .pod_namespace = "default",
                                                          .pod_name = pod_name,
                                                          .pod_uid = uid});
  ASSERT_TRUE(writer_->createLease(kube::Context::background().withTimeout(10s), lease));
  ASSERT_TRUE(waitFor([&] { return !index_.leaseVersion(lease.metadata.name).empty(); }));

  auto config = kube::configForSetting(cluster.kubeconfig(Identity::kAgent),
                                       kube::Environment::fromProcess(), kube::LoadOptions{});
  ASSERT_TRUE(config);
  auto live = kube::KubeClient::fromConfig(*config, {});
  ASSERT_TRUE(live);
  constexpr auto kGrace = std::chrono::seconds(100);
  const agent::NodeSet nodes;  // never listed: no Node rule here
  agent::Reclaimer reclaimer(
      agent::ReclaimOptions{
          .grace = kGrace, .interval = 60s, .identity = "cni/plova-ipam/race-node-a"},
      index_, pods, nodes, std::move(*live), *writer_, [] { return false; });

  // The pod lives: no candidate, however long the view stays behind.
  const auto t0 = std::chrono::steady_clock::now();
  reclaimer.scan(t0);
  reclaimer.scan(t0 + 2 * kGrace);
  EXPECT_EQ(reclaimer.stats().candidates, 0u);
  EXPECT_EQ(reclaimer.stats().released, 0u);

  // The pod goes (at once: no kubelet here to confirm it); the view is
  // still behind. From now on the Lease is a candidate, and its grace runs
  // from here.
  auto gone = cluster.request(Identity::kAdmin, "DELETE",
                              pods_path + "/" + pod_name + "?gracePeriodSeconds=0");
  ASSERT_EQ(gone.status, 200) << gone.body;
  const auto t1 = t0 + 3 * kGrace;
  reclaimer.scan(t1);
  EXPECT_EQ(reclaimer.stats().candidates, 1u);
  reclaimer.scan(t1 + kGrace / 2);
  EXPECT_EQ(reclaimer.stats().released, 0u) << "released within the grace after the pod's end";
  EXPECT_FALSE(index_.leaseVersion(lease.metadata.name).empty());
  reclaimer.scan(t1 + kGrace + 1s);
  EXPECT_EQ(reclaimer.stats().released, 1u);
  EXPECT_TRUE(waitFor([&] { return index_.leaseVersion(lease.metadata.name).empty(); }));
}

}  // namespace
}  // namespace plova::testing
