// The node agent against the local control plane: real plugin processes
// handing their requests to real agents of two node identities, an agent
// killed or stopped under load, and the API server restarted under a
// watching agent; afterwards each agent's index must equal a fresh list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using EnvMap = std::map<std::string, std::string>;
using namespace std::chrono_literals;

constexpr const char* kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
constexpr const char* kAgent = PLOVA_BINARY_DIR "/cmd/plova-ipam-agent/plova-ipam-agent";
constexpr const char* kConf =
    R"({"cniVersion":"1.0.0","name":"agentnet","type":"bridge","ipam":{"type":"plova-ipam"}})";

// The agent's own answer to INDEX on its socket; null when it does not
// answer (yet).
json agentIndex(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = R"({"command":"INDEX"})";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      ::shutdown(fd, SHUT_WR);
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // 'A', a JSON line (errors), then what INDEX printed.
  const size_t nl = got.find('\n');
  if (got.empty() || got[0] != 'A' || nl == std::string::npos) return nullptr;
  return json::parse(got.substr(nl + 1));
}

// What a fresh list shows, in the form of agentIndex.
json listedIndex() {
  const Cluster& c = Cluster::get();
  json ranges = json::object();
  const json listed_ranges = json::parse(c.request(Identity::kAdmin, "GET", kRangesPath).body);
  for (const auto& r : listed_ranges["items"]) {
    ranges[r["metadata"]["name"].get<std::string>()] = r["metadata"]["resourceVersion"];
  }
  json leases = json::object();
  const json listed_leases = json::parse(c.request(Identity::kAdmin, "GET", kLeasesPath).body);
  for (const auto& l : listed_leases["items"]) {
    leases[l["metadata"]["name"].get<std::string>()] = {
        {"resourceVersion", l["metadata"]["resourceVersion"]},
        {"ip", l["spec"].value("ip", "")},
        {"for", l["spec"].value("for", "")},
        {"agent", l["spec"].value("agent", "")}};
  }
  return {{"ranges", ranges}, {"leases", leases}};
}

// The agent's index in the same form (Range validity and the record of its
// comparisons left out).
json comparable(json index) {
  for (auto& [name, r] : index["ranges"].items()) r = r["resourceVersion"];
  index.erase("compared");
  index.erase("reclaimer");
  return index;
}

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

int etcdPid() { return std::stoi(readText(clusterDir() + "/etcd.pid")); }

// How many Leases for `container` etcd itself holds (the API server may be
// down): a range read of the Leases' keys through etcd's HTTP gateway.
int leasesInEtcd(const std::string& container) {
  const std::string env = readText(clusterDir() + "/env");
  const size_t at = env.find("ETCD_PORT=");
  if (at == std::string::npos) return -1;
  const std::string port = env.substr(at + 10, env.find('\n', at) - at - 10);
  const json query = {
      {"key", "L3JlZ2lzdHJ5L2lwYW0ucGxvdmEuZGV2L2xlYXNlcy8="},  // /registry/ipam.plova.dev/leases/
      {"range_end", "L3JlZ2lzdHJ5L2lwYW0ucGxvdmEuZGV2L2xlYXNlczA="}};  // ...leases0
  auto got = run({"/usr/bin/curl", "-sS", "--max-time", "5", "-X", "POST", "--data", query.dump(),
                  "http://127.0.0.1:" + port + "/v3/kv/range"},
                 ProcessOptions{.timeout = 10s});
  const json answer = json::parse(got.out, nullptr, false);
  if (got.exit_code != 0 || answer.is_discarded()) return -1;
  int n = 0;
  for (const auto& kv : answer.value("kvs", json::array())) {
    const std::string value =
        run({"/usr/bin/base64", "-d"},
            ProcessOptions{.stdin_data = kv.value("value", ""), .timeout = 10s})
            .out;
    const json lease = json::parse(value, nullptr, false);
    if (!lease.is_discarded() && lease["spec"].value("for", "") == container) ++n;
  }
  return n;
}

// Waits until the agent's index equals a fresh list; the last difference
// on failure.
::testing::AssertionResult indexMatchesList(const std::string& socket) {
  json mine, listed;
  for (int i = 0; i < 100; ++i) {
    listed = listedIndex();
    mine = agentIndex(socket);
    if (!mine.is_null() && comparable(mine) == listed) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << "agent: " << mine.dump() << "\nlist:  " << listed.dump();
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "e2e-" + std::to_string(::getpid()) + "-";
    range_ = prefix_ + "agents";
    auto made = createRange(range_, "198.51.100.0/24", "198.51.100.1");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  void TearDown() override {
    ::kill(etcdPid(), SIGCONT);  // a test that failed with etcd stopped
    for (auto& [name, agent] : agents_) {
      ::kill(agent->pid(), SIGCONT);
      agent->signal(SIGTERM);
      agent->wait();
    }
    removeRange(range_, [&](const std::string& id) { return id.starts_with(prefix_); });
  }

  static pid_t apiServerPid() { return std::stoi(readText(clusterDir() + "/apiserver.pid")); }

  static void killApiServer() {
    const pid_t server = apiServerPid();
    ::kill(server, SIGKILL);
    for (int i = 0; i < 100 && std::filesystem::exists("/proc/" + std::to_string(server)); ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }

  void startApiServer() const {
    EnvMap env = baseEnv(dir_.path());
    env["PLOVA_CLUSTER_DIR"] = clusterDir();
    // The built server in the real home's cache.
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    auto up = run({PLOVA_SOURCE_DIR "/scripts/cluster.sh", "up"},
                  ProcessOptions{.env = env, .timeout = 120s});
    ASSERT_EQ(up.exit_code, 0) << up.err;
  }

  std::string socketOf(const std::string& node) const { return dir_.path() + "/" + node + ".sock"; }
  std::string logOf(const std::string& node) const { return dir_.path() + "/" + node + ".log"; }

  // Starts the agent of `node`.
  void launchAgent(const std::string& node, const std::string& options = "") {
    const std::string line = std::string("exec ") + kAgent + " --node-name " + node +
                             " --agent-socket " + socketOf(node) + " --log-level info " + options +
                             " 2>>" + logOf(node);
    EnvMap env = baseEnv(dir_.path());
    env["KUBECONFIG"] = Cluster::get().kubeconfig(Identity::kAgent);
    agents_[node] = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", line},
                                              ProcessOptions{.env = env, .timeout = 600s});
  }

  // Starts the agent of `node` and waits until it serves.
  void startAgent(const std::string& node, const std::string& options = "") {
    launchAgent(node, options);
    for (int i = 0; i < 100 && agentIndex(socketOf(node)).is_null(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(agentIndex(socketOf(node)).is_null()) << readText(logOf(node));
  }

  std::unique_ptr<Process> startPlugin(const std::string& command, const std::string& id,
                                       const std::string& node, const EnvMap& extra = {},
                                       const std::string& conf = kConf) const {
    EnvMap env = baseEnv(dir_.path());
    env.insert(extra.begin(), extra.end());
    env["KUBECONFIG"] = Cluster::get().kubeconfig(Identity::kNode);
    env["AGENT_SOCKET"] = socketOf(node);
    env["CNI_COMMAND"] = command;
    env["CNI_CONTAINERID"] = id;
    env["CNI_NETNS"] = "/var/run/netns/plova-agent-absent";
    env["CNI_IFNAME"] = "eth0";
    env["CNI_PATH"] = "/usr/lib/cni";
    return std::make_unique<Process>(
        std::vector<std::string>{kPlugin},
        ProcessOptions{.env = env, .stdin_data = conf, .timeout = 120s});
  }

  // The Leases of this test's containers: container -> addresses.
  std::map<std::string, std::vector<std::string>> leasesByContainer() const {
    std::map<std::string, std::vector<std::string>> out;
    const auto listed =
        json::parse(Cluster::get().request(Identity::kAdmin, "GET", kLeasesPath).body);
    for (const auto& l : listed["items"]) {
      const std::string id = l["spec"].value("for", "");
      if (id.starts_with(prefix_)) out[id].push_back(l["spec"].value("ip", ""));
    }
    return out;
  }

  // Every ADD succeeded with its own address and every container holds one
  // Lease, at the address it was given.
  void expectOneAddressEach(const std::map<std::string, ProcessResult>& adds) {
    std::set<std::string> addresses;
    const auto leases = leasesByContainer();
    for (const auto& [id, o] : adds) {
      ASSERT_EQ(o.exit_code, 0) << id << "\n" << o.out << o.err;
      const std::string address = json::parse(o.out)["ips"][0]["address"];
      EXPECT_TRUE(addresses.insert(address).second) << "given twice: " << address;
      auto held = leases.find(id);
      ASSERT_NE(held, leases.end()) << id;
      ASSERT_EQ(held->second.size(), 1u) << id;
      EXPECT_EQ(held->second[0] + "/24", address);
    }
    EXPECT_EQ(leases.size(), adds.size());
  }

  TempDir dir_;
  std::string prefix_;
  std::string range_;
  std::map<std::string, std::unique_ptr<Process>> agents_;
};

TEST_F(AgentE2ETest, TwoNodesSixtyFourConcurrentAddsThroughTheirAgents) {
  startAgent("node-a");
  startAgent("node-b");
  std::map<std::string, std::unique_ptr<Process>> running;
  for (int i = 0; i < 64; ++i) {
    const std::string id = prefix_ + "c" + std::to_string(i);
    running[id] = startPlugin("ADD", id, i % 2 == 0 ? "node-a" : "node-b");
  }
  std::map<std::string, ProcessResult> adds;
  const auto start = std::chrono::steady_clock::now();
  for (auto& [id, p] : running) adds[id] = p->wait();
  std::cout << "64 ADDs through two agents in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  expectOneAddressEach(adds);
  for (const auto& [id, o] : adds) {
    EXPECT_EQ(o.err.find("agent unavailable"), std::string::npos) << id << " worked alone";
  }
  // Each Lease names the node whose agent wrote it.
  const json listed =
      json::parse(Cluster::get().request(Identity::kAdmin, "GET", kLeasesPath).body);
  for (const auto& l : listed["items"]) {
    const std::string id = l["spec"].value("for", "");
    if (!id.starts_with(prefix_)) continue;
    const int i = std::stoi(id.substr(id.rfind('c') + 1));
    EXPECT_EQ(l["spec"]["agent"], i % 2 == 0 ? "cni/plova-ipam/node-a" : "cni/plova-ipam/node-b");
  }
  EXPECT_TRUE(indexMatchesList(socketOf("node-a")));
  EXPECT_TRUE(indexMatchesList(socketOf("node-b")));

  // STATUS, CHECK and DEL through the agents; the index follows.
  auto status = startPlugin("STATUS", prefix_ + "c0", "node-a", {},
                            R"({"cniVersion":"1.1.0","name":"agentnet","type":"bridge"})")
                    ->wait();
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.err.find("msg=available cmd=status"), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find("agent unavailable"), std::string::npos) << status.err;
  // Both of this build: the exchange in this version.
  EXPECT_NE(status.err.find("link=2 waited="), std::string::npos) << status.err;
  auto check = startPlugin("CHECK", prefix_ + "c0", "node-a")->wait();
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  auto mismatch = startPlugin("CHECK", prefix_ + "c0", "node-b")->wait();
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(
      mismatch.out,
      R"({"code":999,"msg":"plova-ipam/check: agent mismatch","details":"lease belongs to different agent"})");
  auto del = startPlugin("DEL", prefix_ + "c0", "node-a")->wait();
  EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  EXPECT_EQ(leasesByContainer().count(prefix_ + "c0"), 0u);
  EXPECT_TRUE(indexMatchesList(socketOf("node-b")));
}

// The agent says its index is in once both kinds are listed, before any
// plugin asks.
TEST_F(AgentE2ETest, IndexReadyIsLoggedWithoutAnyCall) {
  launchAgent("node-a", "--reclaim-grace 0 --metrics-address ''");
  std::string log;
  for (int i = 0; i < 150 && log.find("index ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = readText(logOf("node-a"));
  }
  EXPECT_NE(log.find("index ready"), std::string::npos) << log;
}

TEST_F(AgentE2ETest, AgentKilledMidAddAndStoppedThePluginsWorkAlone) {
  startAgent("node-a");
  std::map<std::string, std::unique_ptr<Process>> running;
  for (int i = 0; i < 16; ++i) {
    const std::string id = prefix_ + "k" + std::to_string(i);
    running[id] = startPlugin("ADD", id, "node-a");
  }
  std::this_thread::sleep_for(30ms);
  agents_["node-a"]->signal(SIGKILL);
  agents_["node-a"]->wait();
  agents_.erase("node-a");
  std::map<std::string, ProcessResult> adds;
  for (auto& [id, p] : running) adds[id] = p->wait();

  // No agent at all now (its socket file left behind by the kill).
  const std::string late = prefix_ + "late";
  adds[late] = startPlugin("ADD", late, "node-a")->wait();
  EXPECT_NE(adds[late].err.find("agent unavailable, working alone"), std::string::npos)
      << adds[late].err;
  expectOneAddressEach(adds);

  startAgent("node-a");
  EXPECT_TRUE(indexMatchesList(socketOf("node-a")));
  // Again through the agent: the same address, the same single Lease.
  auto again = startPlugin("ADD", late, "node-a")->wait();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, adds[late].out);
  EXPECT_EQ(again.err.find("agent unavailable"), std::string::npos);
  EXPECT_EQ(leasesByContainer()[late].size(), 1u);
}

// The agent is held still while the cluster changes and the API server
// restarts: its watch resumes from a version the new server no longer
// has (410), and it must list afresh.
TEST_F(AgentE2ETest, ApiServerRestartedAndExpiredWatch) {
  startAgent("node-a");
  const pid_t pid = agents_["node-a"]->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::vector<std::unique_ptr<Process>> alone;
  for (int i = 0; i < 8; ++i) {
    auto p = startPlugin("ADD", prefix_ + "r" + std::to_string(i), "none");
    EXPECT_EQ(p->wait().exit_code, 0);
  }
  EXPECT_EQ(startPlugin("DEL", prefix_ + "r3", "none")->wait().exit_code, 0);
  auto second = createRange(prefix_ + "second", "203.0.113.0/24", "203.0.113.1");
  ASSERT_EQ(second.status, 201) << second.body;

  killApiServer();
  startApiServer();
  // A change the agent can only learn after the restart.
  EXPECT_EQ(startPlugin("DEL", prefix_ + "r5", "none")->wait().exit_code, 0);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(indexMatchesList(socketOf("node-a")));
  EXPECT_NE(readText(logOf("node-a")).find("expired, listing afresh"), std::string::npos)
      << readText(logOf("node-a"));
  removeRange(prefix_ + "second", [](const std::string&) { return false; });
}

// The agent's create is stored while the agent is stopped; the runtime's
// next try works alone and rewrites the Lease; then the agent resumes and
// meets its create's answer and the watch's newer event in either order.
// Its index must end at the newer version, and a DEL through it release
// the Lease. The agent's identity is the host name, as the plugin's alone.
TEST_F(AgentE2ETest, AStoppedAgentsLateAnswerDoesNotUndoANewerEvent) {
  const std::string node = hostName();
  startAgent(node);
  const pid_t agent = agents_[node]->pid();
  const int etcd = etcdPid();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = prefix_ + "late" + std::to_string(round);
    ASSERT_EQ(::kill(etcd, SIGSTOP), 0);
    auto first = startPlugin("ADD", id, node);  // accepted; its create waits for etcd
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    ASSERT_EQ(::kill(etcd, SIGCONT), 0);
    for (int i = 0; i < 100 && leasesByContainer()[id].empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(leasesByContainer()[id].size(), 1u) << "the agent's create was not stored";
    first->signal(SIGKILL);
    first->wait();

    auto again = startPlugin("ADD", id, node)->wait();
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(again.err.find("agent unavailable, working alone"), std::string::npos);
    ASSERT_EQ(::kill(agent, SIGCONT), 0);

    EXPECT_TRUE(indexMatchesList(socketOf(node)));
    auto del = startPlugin("DEL", id, node)->wait();
    EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
    EXPECT_EQ(del.err.find("agent unavailable"), std::string::npos) << del.err;
    EXPECT_EQ(leasesByContainer().count(id), 0u) << del.err;
  }
}

// An ADD whose create is stored but never answered: etcd stalls under the
// create, the API server is frozen while etcd stores it, then killed, so
// the agent's connection breaks without an answer. The agent must not plan
// the next attempt from an index that lacks that Lease (its watch is down
// too): one Lease, and the address printed is its.
TEST_F(AgentE2ETest, ACreateStoredButNotAnsweredGivesOneLease) {
  const std::string node = hostName();
  startAgent(node);
  const int etcd = etcdPid();
  const std::string id = prefix_ + "unanswered";
  ASSERT_EQ(::kill(etcd, SIGSTOP), 0);
  auto add = startPlugin("ADD", id, node);
  std::this_thread::sleep_for(1s);  // the create waits in etcd's queue
  ASSERT_EQ(::kill(apiServerPid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(etcd, SIGCONT), 0);
  for (int i = 0; i < 100 && leasesInEtcd(id) == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(leasesInEtcd(id), 1) << "the create was not stored";
  killApiServer();
  startApiServer();
  std::map<std::string, ProcessResult> adds{{id, add->wait()}};
  EXPECT_EQ(adds[id].err.find("agent unavailable"), std::string::npos) << adds[id].err;
  expectOneAddressEach(adds);
  EXPECT_TRUE(indexMatchesList(socketOf(node)));
}

// Concurrent ADDs while the agents are stopped and resumed at random: the
// plugins that give up work alone, and the agents must not carry out their
// requests as well.
TEST_F(AgentE2ETest, AgentsStoppedAndResumedAtRandomUnderLoad) {
  startAgent("node-a");
  startAgent("node-b");
  std::map<std::string, std::unique_ptr<Process>> running;
  std::atomic<bool> done{false};
  std::thread chaos([&] {
    std::mt19937 rng(11);
    const pid_t pids[] = {agents_["node-a"]->pid(), agents_["node-b"]->pid()};
    while (!done) {
      const pid_t p = pids[rng() % 2];
      ::kill(p, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1800));
      ::kill(p, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    }
  });
  for (int i = 0; i < 48; ++i) {
    const std::string id = prefix_ + "s" + std::to_string(i);
    running[id] = startPlugin("ADD", id, i % 2 == 0 ? "node-a" : "node-b");
    if (i % 8 == 7) std::this_thread::sleep_for(300ms);
  }
  std::map<std::string, ProcessResult> adds;
  for (auto& [id, p] : running) adds[id] = p->wait();
  done = true;
  chaos.join();
  expectOneAddressEach(adds);
  EXPECT_TRUE(indexMatchesList(socketOf("node-a")));
  EXPECT_TRUE(indexMatchesList(socketOf("node-b")));
}

// A node whose Node name is not its host name: the agent writes the Node's
// name, and the plugin given the same name (as the installer does) keeps
// CHECK and DEL working after it had to work alone.
TEST_F(AgentE2ETest, ANodeNameOtherThanTheHostName) {
  const std::string node = "plova-node-x";
  ASSERT_NE(node, hostName());
  startAgent(node);
  const std::string id = prefix_ + "named";
  const EnvMap named{{"NODE_NAME", node}};
  auto add = startPlugin("ADD", id, node, named)->wait();
  ASSERT_EQ(add.exit_code, 0) << add.err;
  agents_[node]->signal(SIGKILL);
  agents_[node]->wait();
  agents_.erase(node);

  auto unnamed = startPlugin("CHECK", id, node)->wait();
  EXPECT_EQ(unnamed.exit_code, 1);
  EXPECT_NE(unnamed.out.find("agent mismatch"), std::string::npos) << unnamed.out;
  for (const char* command : {"CHECK", "DEL"}) {
    SCOPED_TRACE(command);
    auto r = startPlugin(command, id, node, named)->wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("agent unavailable, working alone"), std::string::npos);
  }
  EXPECT_EQ(leasesByContainer().count(id), 0u);
}

// The agent lists afresh at its interval to compare its index with the
// server; an index that kept up with ADDs and DELs has nothing to correct.
TEST_F(AgentE2ETest, ThePeriodicComparisonFindsNothingToCorrect) {
  startAgent("node-a", "--relist-interval 2");
  std::vector<std::unique_ptr<Process>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(startPlugin("ADD", prefix_ + "p" + std::to_string(i), "node-a"));
  }
  for (auto& p : running) EXPECT_EQ(p->wait().exit_code, 0);
  EXPECT_EQ(startPlugin("DEL", prefix_ + "p3", "node-a")->wait().exit_code, 0);
  json compared;
  for (int i = 0; i < 100; ++i) {
    compared = agentIndex(socketOf("node-a"))["compared"];
    if (compared["leases"].value("lists", 0) >= 1 && compared["ranges"].value("lists", 0) >= 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(compared["leases"].value("lists", 0), 1) << compared.dump();
  EXPECT_EQ(compared["leases"].value("corrected", -1), 0) << compared.dump();
  EXPECT_EQ(compared["ranges"].value("corrected", -1), 0) << compared.dump();
  EXPECT_TRUE(compared["leases"].contains("at")) << compared.dump();
  EXPECT_TRUE(indexMatchesList(socketOf("node-a")));
}

// A namespace of pods bound to a node that has no kubelet: the API server
// stores them, nothing runs them, and only a deletion without grace removes
// one.
class Pods {
 public:
  explicit Pods(std::string ns) : ns_(std::move(ns)) {
    const json made = {{"metadata", {{"name", ns_}}}};
    auto r = Cluster::get().request(Identity::kAdmin, "POST", "/api/v1/namespaces", made.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // Pods need the namespace's default service account, which a plane
    // without a controller manager does not make (409: it did).
    const json account = {{"metadata", {{"name", "default"}}}};
    Cluster::get().request(Identity::kAdmin, "POST",
                           "/api/v1/namespaces/" + ns_ + "/serviceaccounts", account.dump());
  }
  ~Pods() { Cluster::get().request(Identity::kAdmin, "DELETE", "/api/v1/namespaces/" + ns_); }

  // Creates pod `name` on `node`; its UID.
  std::string create(const std::string& name, const std::string& node,
                     const json& annotations = json::object()) const {
    const json pod = {{"metadata", {{"name", name}, {"annotations", annotations}}},
                      {"spec",
                       {{"nodeName", node},
                        {"automountServiceAccountToken", false},
                        {"containers", {{{"name", "c"}, {"image", "plova.invalid/none"}}}}}}};
    auto r = Cluster::get().request(Identity::kAdmin, "POST", path(), pod.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["metadata"].value("uid", "");
  }
  void remove(const std::string& name) const {
    auto r = Cluster::get().request(Identity::kAdmin, "DELETE",
                                    path() + "/" + name + "?gracePeriodSeconds=0");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  void finish(const std::string& name) const {
    auto got = Cluster::get().request(Identity::kAdmin, "GET", path() + "/" + name);
    json pod = json::parse(got.body);
    pod["status"]["phase"] = "Succeeded";
    auto r = Cluster::get().request(Identity::kAdmin, "PUT", path() + "/" + name + "/status",
                                    pod.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // CNI_ARGS as a runtime passes them for pod `name`.
  std::string args(const std::string& name, const std::string& uid) const {
    return "IgnoreUnknown=1;K8S_POD_NAMESPACE=" + ns_ + ";K8S_POD_NAME=" + name +
           ";K8S_POD_UID=" + uid;
  }

 private:
  std::string path() const { return "/api/v1/namespaces/" + ns_ + "/pods"; }
  std::string ns_;
};

// The reclaimer, with a grace of 2 s: the Leases of a deleted pod, of a
// finished pod, of a pod whose name a new pod took, and of a deleted Node
// are released; those of a live pod, of a container that names no pod, and
// of a host that is not a node stay.
TEST_F(AgentE2ETest, TheReclaimerReleasesLeaksAndNothingElse) {
  const std::string node = prefix_ + "node";
  const Pods pods(prefix_ + "ns");
  startAgent(node, "--reclaim-grace 2 --reclaim-interval 1");

  std::map<std::string, std::string> uids;
  for (const char* name : {"live", "deleted", "finished", "renamed"}) {
    uids[name] = pods.create(name, node);
    auto add = startPlugin("ADD", prefix_ + name, node, {{"CNI_ARGS", pods.args(name, uids[name])}})
                   ->wait();
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  }
  ASSERT_EQ(startPlugin("ADD", prefix_ + "untraced", node)->wait().exit_code, 0);
  auto plant = [&](const std::string& ip, const std::string& id, const std::string& host,
                   bool with_pod) {
    std::string name = ip;
    std::replace(name.begin(), name.end(), '.', '-');
    json annotations = {{"ipam.plova.dev/network", "agentnet"},
                        {"ipam.plova.dev/interface", "eth0"}};
    if (with_pod) {
      annotations["ipam.plova.dev/pod"] = "elsewhere/p";
      annotations["ipam.plova.dev/pod-uid"] = "0c1b2a39-4857-4675-8493-a2b1c0d9e8f7";
    }
    const json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                        {"kind", "Lease"},
                        {"metadata", {{"name", name}, {"annotations", annotations}}},
                        {"spec", {{"ip", ip}, {"for", id}, {"agent", "cni/plova-ipam/" + host}}}};
    auto r = Cluster::get().request(Identity::kAdmin, "POST", kLeasesPath, lease.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  };
  plant("198.51.100.200", prefix_ + "on-deleted-node", prefix_ + "deleted-node", true);
  plant("198.51.100.201", prefix_ + "on-podman-host", prefix_ + "podman-host", false);

  pods.remove("deleted");
  pods.finish("finished");
  pods.remove("renamed");
  pods.create("renamed", node);  // the same name, another pod

  const std::set<std::string> stay = {prefix_ + "live", prefix_ + "untraced",
                                      prefix_ + "on-podman-host"};
  std::set<std::string> held;
  for (int i = 0; i < 400; ++i) {  // a leader elected anew may wait out another's 15 s
    held.clear();
    for (const auto& [id, ips] : leasesByContainer()) held.insert(id);
    if (held == stay) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(held, stay);
  const json reclaimer = agentIndex(socketOf(node))["reclaimer"];
  EXPECT_EQ(reclaimer.value("released", 0), 4) << reclaimer.dump();
  EXPECT_EQ(reclaimer.value("leading", false), true) << reclaimer.dump();

  // Scans go on; what stays, stays.
  std::this_thread::sleep_for(3s);
  held.clear();
  for (const auto& [id, ips] : leasesByContainer()) held.insert(id);
  EXPECT_EQ(held, stay);
  const std::string log = readText(logOf(node));
  EXPECT_NE(log.find("released leaked lease"), std::string::npos) << log;
}

// The Range `name` as the admin reads it; null when it cannot be read.
json rangeNamed(const std::string& name) {
  const auto got =
      Cluster::get().request(Identity::kAdmin, "GET", std::string(kRangesPath) + "/" + name);
  return got.status == 200 ? json::parse(got.body, nullptr, false) : json();
}

// Size, used and free of the addresses `net`.first to `net`.last, counted
// over a fresh list of the Leases: the status a Range handing out just
// those must show.
json countedFromLeases(const std::string& net, int first, int last) {
  const json listed =
      json::parse(Cluster::get().request(Identity::kAdmin, "GET", kLeasesPath).body);
  std::set<int> used;
  for (const auto& l : listed["items"]) {
    const std::string ip = l["spec"].value("ip", "");
    if (!ip.starts_with(net)) continue;
    const int octet = std::stoi(ip.substr(net.size()));
    if (octet >= first && octet <= last) used.insert(octet);
  }
  const int size = last - first + 1;
  return {{"size", size}, {"used", used.size()}, {"free", size - static_cast<int>(used.size())}};
}

// The plane's own kubectl, when scripts/cluster.sh built one; empty if not.
std::string planeKubectl() {
  std::string cache;
  if (const char* dir = std::getenv("PLOVA_CACHE_DIR")) {
    cache = dir;
  } else {
    const char* home = std::getenv("HOME");
    cache = std::string(home != nullptr ? home : "/root") + "/.cache/plova-ipam";
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
    if (e.path().filename().string().starts_with("kubectl-") &&
        std::filesystem::exists(e.path() / "kubectl")) {
      return (e.path() / "kubectl").string();
    }
  }
  return "";
}

// How many times the agent's log (in JSON) records a status write to Range
// `name`.
int statusWrites(const std::string& log, const std::string& name) {
  int n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object()) continue;
    const auto range = entry.find("range");
    if (entry.value("msg", json()) == "range status written" && range != entry.end() &&
        *range == name) {
      ++n;
    }
  }
  return n;
}

// The elected agent writes each Range's size, used and free counts into its
// status: they equal the counts of a fresh list of the Leases, for a Range
// with room and for a full one, and follow ADD and DEL; with nothing
// changed, nothing is written. The Ranges are this test's own, in networks
// no other test uses, so that other users of the plane change nothing here.
TEST_F(AgentE2ETest, TheElectedAgentWritesEachRangesCountsIntoItsStatus) {
  const std::string node = prefix_ + "node";
  const std::string room = prefix_ + "room";
  const std::string full = prefix_ + "full";
  struct Cleanup {
    std::vector<std::string> names;
    std::string prefix;
    ~Cleanup() {
      for (const auto& name : names) {
        removeRange(name, [this](const std::string& id) { return id.starts_with(prefix); });
      }
    }
  } cleanup{{room, full}, prefix_};
  ASSERT_EQ(createRange(room, "10.77.0.0/24", "10.77.0.1", "10.77.0.10", "10.77.0.19").status, 201);
  ASSERT_EQ(createRange(full, "10.77.1.0/24", "10.77.1.1", "10.77.1.10", "10.77.1.11").status, 201);
  for (const char* ip : {"10.77.1.10", "10.77.1.11"}) {
    std::string name = ip;
    std::replace(name.begin(), name.end(), '.', '-');
    const json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                        {"kind", "Lease"},
                        {"metadata", {{"name", name}}},
                        {"spec",
                         {{"ip", ip},
                          {"for", prefix_ + "full-" + name},
                          {"agent", "cni/plova-ipam/" + prefix_ + "elsewhere"}}}};
    auto r = Cluster::get().request(Identity::kAdmin, "POST", kLeasesPath, lease.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  startAgent(node, "--range-status-interval 1 --log-level debug --log-format json");

  auto statusesFollow = [&]() -> ::testing::AssertionResult {
    json want, got;
    for (int i = 0; i < 400; ++i) {  // a leader elected anew may wait out another's 15 s
      want = {{room, countedFromLeases("10.77.0.", 10, 19)},
              {full, countedFromLeases("10.77.1.", 10, 11)}};
      got = {{room, rangeNamed(room).value("status", json())},
             {full, rangeNamed(full).value("status", json())}};
      if (got == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "status: " << got.dump() << "\nleases: " << want.dump();
  };
  ASSERT_TRUE(statusesFollow()) << readText(logOf(node));
  EXPECT_EQ(rangeNamed(full)["status"], json({{"size", 2}, {"used", 2}, {"free", 0}}));
  EXPECT_EQ(agentIndex(socketOf(node))["reclaimer"].value("leading", false), true);

  for (const char* ip : {"10.77.0.12", "10.77.0.13"}) {
    auto add =
        startPlugin("ADD", prefix_ + ip, node, {{"CNI_ARGS", std::string("IP=") + ip}})->wait();
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  }
  EXPECT_TRUE(statusesFollow());
  EXPECT_EQ(rangeNamed(room)["status"], json({{"size", 10}, {"used", 2}, {"free", 8}}));
  ASSERT_EQ(startPlugin("DEL", prefix_ + "10.77.0.12", node)->wait().exit_code, 0);
  EXPECT_TRUE(statusesFollow());
  EXPECT_EQ(rangeNamed(room)["status"], json({{"size", 10}, {"used", 1}, {"free", 9}}));

  // Quiet: rounds go on, nothing is written to these Ranges.
  const json before = agentIndex(socketOf(node))["reclaimer"]["rangeStatus"];
  const std::string log_before = readText(logOf(node));
  const json versions = {rangeNamed(room)["metadata"]["resourceVersion"],
                         rangeNamed(full)["metadata"]["resourceVersion"]};
  std::this_thread::sleep_for(3500ms);
  const std::string log_after = readText(logOf(node));
  EXPECT_EQ(versions, json({rangeNamed(room)["metadata"]["resourceVersion"],
                            rangeNamed(full)["metadata"]["resourceVersion"]}));
  for (const auto& name : {room, full}) {
    EXPECT_GE(statusWrites(log_before, name), 1) << name << "\n" << log_before;
    EXPECT_EQ(statusWrites(log_after, name), statusWrites(log_before, name)) << name;
  }
  // With --log-format json every line is a JSON record, the calls' records
  // (the plugin's, passed on) included.
  int calls = 0;
  std::istringstream lines(log_after);
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(entry.is_object()) << line;
    EXPECT_TRUE(entry.contains("time") && entry.contains("level") && entry.contains("msg")) << line;
    if (entry.value("msg", "") == "success" && entry.value("cmd", "") == "add" &&
        entry.value("containerid", "").starts_with(prefix_)) {
      ++calls;
    }
  }
  EXPECT_EQ(calls, 2) << log_after;
  const json after = agentIndex(socketOf(node))["reclaimer"]["rangeStatus"];
  EXPECT_GE(after.value("rounds", 0), before.value("rounds", 0) + 2) << after.dump();

  const std::string kubectl = planeKubectl();
  if (kubectl.empty()) {
    std::cout << "no kubectl of the plane: the printer columns are not checked\n";
    return;
  }
  const auto shown = run({kubectl, "--kubeconfig", Cluster::get().kubeconfig(Identity::kAdmin),
                          "get", "ranges", room, full},
                         ProcessOptions{.env = baseEnv(dir_.path()), .timeout = 30s});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  std::istringstream words_in(shown.out);
  std::vector<std::string> words{std::istream_iterator<std::string>(words_in), {}};
  EXPECT_EQ(words, (std::vector<std::string>{"NAME", "NETWORK", "GATEWAY", "SIZE", "USED", "FREE",
                                             room, "10.77.0.0/24", "10.77.0.1", "10", "1", "9",
                                             full, "10.77.1.0/24", "10.77.1.1", "2", "2", "0"}))
      << shown.out;
}

// Containers that ask for their address, through the agent and with the
// plugin alone: the same answers both ways.
class RequestE2ETest : public AgentE2ETest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The node identity's own name: alone, the plugin may read only pods
  // bound to it.
  static constexpr const char* kNode = "plova-test";

  void SetUp() override {
    AgentE2ETest::SetUp();
    if (std::string(GetParam()) == "agent") startAgent(kNode);
  }

  std::unique_ptr<Process> ask(const std::string& id, const EnvMap& extra = {},
                               const std::string& conf = kConf) const {
    return startPlugin("ADD", prefix_ + id, kNode, extra, conf);
  }

  static std::string confWith(const json& extra) {
    json c = json::parse(kConf);
    c.update(extra);
    return c.dump();
  }

  static std::string addressOf(const ProcessResult& o) {
    const json result = json::parse(o.out, nullptr, false);
    if (o.exit_code != 0 || result.is_discarded()) return "";
    return result["ips"][0].value("address", "");
  }
};

TEST_P(RequestE2ETest, EachWayOfAskingAndEachRefusal) {
  const Pods pods(prefix_ + GetParam());
  const std::string uid = pods.create("db-0", kNode, {{"ipam.plova.dev/ip", "198.51.100.23"}});
  const struct {
    const char* id;
    EnvMap env;
    std::string conf;
    const char* want;
  } ways[] = {
      {"runtime",
       {},
       confWith({{"runtimeConfig", {{"ips", {"198.51.100.20/24"}}}}}),
       "198.51.100.20/24"},
      {"cni-args", {{"CNI_ARGS", "IgnoreUnknown=1;IP=198.51.100.21"}}, kConf, "198.51.100.21/24"},
      {"netconf-args",
       {},
       confWith({{"args", {{"cni", {{"ips", {"198.51.100.22"}}}}}}}),
       "198.51.100.22/24"},
      {"pod", {{"CNI_ARGS", pods.args("db-0", uid)}}, kConf, "198.51.100.23/24"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.id);
    for (int again = 0; again < 2; ++again) {  // ADD again: the same address
      const ProcessResult o = ask(w.id, w.env, w.conf)->wait();
      EXPECT_EQ(addressOf(o), w.want) << o.out << o.err;
    }
  }

  const std::string range = range_;
  const struct {
    const char* name;
    const char* id;
    const char* cni_args;
    json want;
  } refusals[] = {
      {"in no range",
       "r1",
       "IP=203.0.113.9",
       {{"code", 101},
        {"msg", "plova-ipam/add: requested address is in no range"},
        {"details", "203.0.113.9"}}},
      {"the gateway",
       "r2",
       "IP=198.51.100.1",
       {{"code", 102},
        {"msg", "plova-ipam/add: requested address is reserved"},
        {"details", "198.51.100.1: the gateway of range " + range}}},
      {"the network address",
       "r3",
       "IP=198.51.100.0",
       {{"code", 102},
        {"msg", "plova-ipam/add: requested address is reserved"},
        {"details", "198.51.100.0: the network address of range " + range}}},
      {"the broadcast address",
       "r4",
       "IP=198.51.100.255",
       {{"code", 102},
        {"msg", "plova-ipam/add: requested address is reserved"},
        {"details", "198.51.100.255: the broadcast address of range " + range}}},
      {"malformed",
       "r5",
       "IP=198.51.100.x",
       {{"code", 100},
        {"msg", "plova-ipam/add: requested address is not one IPv4 address"},
        {"details", "198.51.100.x (CNI_ARGS IP): not an IPv4 address"}}},
      {"IPv6",
       "r6",
       "IP=2001:db8::5",
       {{"code", 100},
        {"msg", "plova-ipam/add: requested address is not one IPv4 address"},
        {"details", "2001:db8::5 (CNI_ARGS IP): IPv6 is not served"}}},
      {"another prefix length",
       "r7",
       "IP=198.51.100.30/25",
       {{"code", 103},
        {"msg", "plova-ipam/add: requested prefix length does not match the range"},
        {"details", "198.51.100.30/25: range " + range + " is 198.51.100.0/24"}}},
      {"held by another container",
       "r8",
       "IP=198.51.100.20",
       {{"code", 104},
        {"msg", "plova-ipam/add: requested address is held by another container"},
        {"details", "198.51.100.20"}}},
      {"the container holds another",
       "cni-args",
       "IgnoreUnknown=1;IP=198.51.100.40",
       {{"code", 105},
        {"msg", "plova-ipam/add: container holds another address"},
        {"details", "198.51.100.40: the container holds 198.51.100.21"}}},
      {"unknown CNI_ARGS",
       "r9",
       "IP=198.51.100.41;COLOUR=blue",
       {{"code", 4},
        {"msg", "plova-ipam/add: invalid CNI_ARGS"},
        {"details", "unknown keys COLOUR (IgnoreUnknown is not set)"}}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const ProcessResult o = ask(r.id, {{"CNI_ARGS", r.cni_args}})->wait();
    EXPECT_NE(o.exit_code, 0);
    EXPECT_EQ(json::parse(o.out, nullptr, false), r.want) << o.out << o.err;
  }
  // Nothing was written for a refused request.
  const auto held = leasesByContainer();
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(held.at(prefix_ + "cni-args"), std::vector<std::string>{"198.51.100.21"});
}

// Sixteen containers ask for one address at once: one gets it, the others
// are refused as soon as the address is seen taken, and there is one Lease.
TEST_P(RequestE2ETest, SixteenContainersAskForOneAddress) {
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(ask("c" + std::to_string(i), {{"CNI_ARGS", "IP=198.51.100.50"}}));
  }
  int won = 0;
  int refused = 0;
  for (auto& p : runs) {
    const ProcessResult o = p->wait();
    if (o.exit_code == 0) {
      ++won;
      EXPECT_EQ(addressOf(o), "198.51.100.50/24");
      continue;
    }
    const json error = json::parse(o.out, nullptr, false);
    EXPECT_EQ(error.value("code", 0), 104) << o.out << o.err;
    ++refused;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 15);
  const auto held = leasesByContainer();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->second, std::vector<std::string>{"198.51.100.50"});
}

// A request for the lowest free address races first-fit ADDs that all
// want it: nobody gets an address twice, the first-fit ADDs all succeed,
// and the request either wins or is refused as taken.
TEST_P(RequestE2ETest, ARequestRacesFirstFitAddsForTheLowestAddress) {
  std::vector<std::pair<std::string, std::unique_ptr<Process>>> runs;
  runs.emplace_back("asked", ask("asked", {{"CNI_ARGS", "IP=198.51.100.2"}}));
  for (int i = 0; i < 8; ++i) {
    const std::string id = "ff" + std::to_string(i);
    runs.emplace_back(id, ask(id));
  }
  std::map<std::string, ProcessResult> given;
  for (auto& [id, p] : runs) {
    ProcessResult o = p->wait();
    if (id == "asked" && o.exit_code != 0) {
      EXPECT_EQ(json::parse(o.out, nullptr, false).value("code", 0), 104) << o.out << o.err;
      continue;
    }
    if (id == "asked") {
      EXPECT_EQ(addressOf(o), "198.51.100.2/24");
    }
    given.emplace(prefix_ + id, std::move(o));
  }
  expectOneAddressEach(given);
}

INSTANTIATE_TEST_SUITE_P(Paths, RequestE2ETest, ::testing::Values("alone", "agent"));

}  // namespace
}  // namespace plova::testing
