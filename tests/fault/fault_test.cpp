// The plugin's promises under faults of the control plane, with real
// processes: kube-apiserver killed and restarted, etcd frozen, while many
// ADDs and DELs run. Afterwards every ADD either answered with a result whose
// Lease exists and names its container, or with an error object; no address
// is held twice and no container holds two Leases.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
const std::string kCluster = PLOVA_SOURCE_DIR "/scripts/cluster.sh";
constexpr const char* kRangeName = "fault-range";

// Reads the file afresh at each call, because ensureUp may have brought the process back under
// another pid. Gives 0 when the file is missing or holds no number.
int pidOf(const std::string& name) {
  std::ifstream in(clusterDir() + "/" + name + ".pid");
  int pid = 0;
  in >> pid;
  return pid;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The addresses from .10 to .200 far outnumber the at most 16 containers of a test, so no ADD
    // here fails for want of a free one.
    auto r = createRange(kRangeName, "198.18.0.0/24", "198.18.0.1", "198.18.0.10", "198.18.0.200");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void TearDown() override {
    // Comes first because the removal needs a running API server, and a test that ended early may
    // have left it down.
    ensureUp();
    removeRange(kRangeName, [](const std::string&) { return true; });
  }

  const Cluster& cluster() { return Cluster::get(); }

  static void ensureUp() {
    auto env = baseEnv(getenv("HOME") ? getenv("HOME") : "/root");
    for (const char* name : {"PLOVA_CLUSTER_DIR", "PLOVA_CACHE_DIR"}) {
      if (const char* v = getenv(name)) env[name] = v;
    }
    auto r = run({kCluster, "up"}, {.env = env, .timeout = 120s});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Leases of this test's containers, by name.
  std::map<std::string, json> leases() {
    std::map<std::string, json> out;
    auto r = cluster().request(Identity::kAdmin, "GET", kLeasesPath);
    // A listing that fails gives an empty map and no test failure of its own; checkAdds then
    // reports each successful ADD as lacking its Lease.
    if (r.status != 200) return out;
    const json listed = json::parse(r.body);
    for (const auto& item : listed["items"]) {
      // Every container in this file needs the fault- prefix, or its Leases stay out of all the
      // checks below.
      if (item["spec"].value("for", "").starts_with("fault-")) {
        out[item["metadata"]["name"]] = item;
      }
    }
    return out;
  }

  // Returns while the plugin is still running, so that many calls can overlap; wait() on the
  // handle collects the result.
  std::unique_ptr<Process> start(const std::string& command, const std::string& container) {
    auto env = baseEnv("/nonexistent");
    env["KUBECONFIG"] = cluster().kubeconfig(Identity::kNode);
    env["CNI_COMMAND"] = command;
    env["CNI_CONTAINERID"] = container;
    env["CNI_NETNS"] = "/var/run/netns/" + container;
    env["CNI_IFNAME"] = "eth0";
    env["CNI_PATH"] = "/usr/lib/cni";
    env["CNI_NETNS_OVERRIDE"] = "1";
    return std::make_unique<Process>(
        std::vector<std::string>{kPlugin},
        ProcessOptions{.env = env,
                       .stdin_data = R"({"cniVersion":"1.0.0","name":"faultnet"})",
                       .timeout = 330s});
  }

  // Every ADD that succeeded holds the Lease of its address, for itself;
  // every one that failed printed an error object. Returns the failed ones.
  std::vector<std::string> checkAdds(const std::map<std::string, ProcessResult>& results) {
    std::vector<std::string> failed;
    // One listing serves all results, so call this after every process in `results` has ended and
    // before a DEL releases anything.
    const auto held = leases();
    for (const auto& [container, r] : results) {
      SCOPED_TRACE(container);
      if (r.exit_code == 0) {
        // Parsing without exceptions turns bad output into a discarded value, which fails
        // is_object() and is reported for this container alone.
        auto result = json::parse(r.out, nullptr, false);
        if (!result.is_object()) {
          ADD_FAILURE() << "not a result: " << r.out;
          continue;
        }
        std::string address = result["ips"][0]["address"];
        std::string ip = address.substr(0, address.find('/'));
        std::string name = ip;
        for (char& c : name) c = c == '.' ? '-' : c;
        auto it = held.find(name);
        if (it == held.end()) {
          ADD_FAILURE() << "no Lease for " << ip;
          continue;
        }
        EXPECT_EQ(it->second["spec"]["for"], container);
      } else {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        auto error = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(error.is_object() && error.contains("code")) << "stdout: " << r.out;
        failed.push_back(container);
      }
    }
    return failed;
  }

  void checkNoDuplicates() {
    std::set<std::string> addresses, containers;
    for (const auto& [name, lease] : leases()) {
      // insert() reports false for a value already in the set. A missing field reads as an empty
      // string, so two Leases without it count as duplicates too.
      EXPECT_TRUE(addresses.insert(lease["spec"].value("ip", "")).second) << name;
      EXPECT_TRUE(containers.insert(lease["spec"].value("for", "")).second)
          << "a container holds two Leases: " << lease["spec"].value("for", "");
    }
  }

  // Starts all n processes before calling `fault`, which runs on this thread while they work, and
  // only then waits. Results are complete on return, as checkAdds needs.
  std::map<std::string, ProcessResult> runAdds(int n, const std::function<void()>& fault) {
    std::map<std::string, std::unique_ptr<Process>> running;
    for (int i = 0; i < n; ++i) {
      const std::string c = "fault-" + std::to_string(i);
      running[c] = start("ADD", c);
    }
    fault();
    std::map<std::string, ProcessResult> results;
    for (auto& [c, p] : running) results[c] = p->wait();
    return results;
  }
};

TEST_F(FaultTest, ApiServerKilledAndRestartedDuringAdds) {
  auto results = runAdds(16, [] {
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(::kill(pidOf("apiserver"), SIGKILL), 0);
    std::this_thread::sleep_for(1s);
    ensureUp();
  });
  auto failed = checkAdds(results);
  std::map<std::string, ProcessResult> again;
  for (const auto& c : failed) again[c] = start("ADD", c)->wait();
  for (const auto& [c, r] : again) EXPECT_EQ(r.exit_code, 0) << c << ": " << r.out << r.err;
  checkAdds(again);
  checkNoDuplicates();
  // An ADD may have stored its Lease and lost the answer. Its retry must then end with that one
  // Lease and not a second, so 16 containers make exactly 16.
  EXPECT_EQ(leases().size(), 16u);
}

TEST_F(FaultTest, EtcdFrozenDuringAddsAndDels) {
  // Half the containers hold addresses already; they are released while the
  // other half allocate.
  std::map<std::string, ProcessResult> first;
  for (int i = 0; i < 6; ++i) {
    const std::string c = "fault-old-" + std::to_string(i);
    first[c] = start("ADD", c)->wait();
  }
  ASSERT_TRUE(checkAdds(first).empty());

  std::map<std::string, std::unique_ptr<Process>> running;
  for (int i = 0; i < 6; ++i) {
    running["fault-old-" + std::to_string(i)] = start("DEL", "fault-old-" + std::to_string(i));
    running["fault-new-" + std::to_string(i)] = start("ADD", "fault-new-" + std::to_string(i));
  }
  std::this_thread::sleep_for(100ms);
  const int etcd = pidOf("etcd");
  // SIGSTOP leaves etcd's connections open, so requests to it hang instead of being refused. No
  // assertion may return between here and SIGCONT, or etcd would stay frozen for the cleanup and
  // later tests.
  ASSERT_EQ(::kill(etcd, SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ::kill(etcd, SIGCONT);

  std::map<std::string, ProcessResult> adds;
  for (auto& [c, p] : running) {
    auto r = p->wait();
    if (c.starts_with("fault-new-")) {
      adds[c] = r;
    } else {
      // DEL answers nothing or an error object, never anything else.
      EXPECT_TRUE(r.exit_code == 0 ? r.out.empty() : json::parse(r.out, nullptr, false).is_object())
          << c << ": " << r.out << r.err;
    }
  }
  // The list of failures is ignored: during the freeze an ADD may fail, as long as it prints an
  // error object.
  checkAdds(adds);
  checkNoDuplicates();
  // Whatever a DEL left behind, a second DEL releases.
  for (int i = 0; i < 6; ++i) {
    // With etcd running again this must succeed in both cases, whether the first DEL released the
    // address or failed.
    auto r = start("DEL", "fault-old-" + std::to_string(i))->wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  for (const auto& [name, lease] : leases()) {
    EXPECT_FALSE(lease["spec"].value("for", "").starts_with("fault-old-")) << name;
  }
}

// An ADD held up by a stalled API server: SIGUSR2 is logged and the call
// goes on; SIGTERM ends it at once with status 0 and nothing on stdout.
TEST_F(FaultTest, SignalsReachAnAddHeldUpByAStalledServer) {
  const int apiserver = pidOf("apiserver");
  // Built by hand because start() passes no options, and this test follows the plugin through its
  // log.
  auto env = baseEnv("/nonexistent");
  env["KUBECONFIG"] = cluster().kubeconfig(Identity::kNode);
  env["CNI_COMMAND"] = "ADD";
  env["CNI_CONTAINERID"] = "fault-signal";
  env["CNI_NETNS"] = "/var/run/netns/fault-signal";
  env["CNI_IFNAME"] = "eth0";
  env["CNI_PATH"] = "/usr/lib/cni";
  env["CNI_NETNS_OVERRIDE"] = "1";
  ASSERT_EQ(::kill(apiserver, SIGSTOP), 0);
  Process add({kPlugin, "--log-level=info", "--log-format=keyvalue"},
              {.env = env,
               .stdin_data = R"({"cniVersion":"1.0.0","name":"faultnet"})",
               .timeout = 60s});
  // Outcomes are kept in variables and asserted after SIGCONT; an ASSERT that returned earlier
  // would leave the API server stopped.
  const bool started = add.waitForErr("running plova-ipam", 10s);
  std::this_thread::sleep_for(500ms);  // inside its first list request
  add.signal(SIGUSR2);
  const bool noted = add.waitForErr("user defined signal 2", 10s);
  std::this_thread::sleep_for(500ms);
  add.signal(SIGTERM);
  // The server is still stopped here, so the plugin cannot have ended because an answer came.
  auto r = add.wait();
  ::kill(apiserver, SIGCONT);
  ASSERT_TRUE(started) << r.err;
  EXPECT_TRUE(noted) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  size_t records = 0;
  // Each search starts one past the last match, so every record counts once: one for SIGUSR2 and
  // one for SIGTERM.
  for (size_t at = r.err.find("received signal"); at != std::string::npos;
       at = r.err.find("received signal", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 2u) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("signal=terminated"));
}

}  // namespace
}  // namespace plova::testing
