// The real plugin binary against the local control plane, with the node
// identity's rights: the CNI life cycle, concurrent allocations by separate
// processes, and Debian's bridge plugin delegating to it inside a network
// namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <climits>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/cluster.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using EnvMap = std::map<std::string, std::string>;

// Plays the container runtime: each test sets up Ranges and Leases as admin, starts the plugin
// with the node identity, and compares both its output and the Leases left in the cluster. Names
// and container IDs carry a prefix with the test's process id, which is how cleanup finds its own
// objects and how a later run recognizes those of a dead one. The plugin draws on the Ranges of
// the whole cluster, so SetUp refuses to start beside a foreign Range. Derived fixtures narrow the
// node's role or add a namespace and a bridge, and undo that before the common cleanup.
constexpr const char* kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
constexpr const char* kBridge = "/usr/lib/cni/bridge";
// Names no existing namespace, so it can't be the plugin's own. An ADD still succeeds with it,
// because the plugin allocates an address without entering the namespace.
constexpr const char* kNoNetns = "/var/run/netns/plova-e2e-absent";

// Long enough for an ADD that retries on a busy machine.
constexpr std::chrono::milliseconds kRunLimit{120000};

ProcessOptions with(const EnvMap& env, const std::string& input) {
  return {.env = env, .stdin_data = input, .timeout = kRunLimit};
}

ProcessResult exec(const std::string& program, const EnvMap& env, const std::string& input = "") {
  return run({program}, with(env, input));
}

// Runs a shell command line; fails the test on a non-zero status when `must`.
ProcessResult shell(const std::string& command, bool must = true) {
  // Teardown passes must=false, since what it deletes may never have been created.
  ProcessResult o =
      run({"/bin/sh", "-c", command}, with({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, ""));
  if (must) {
    EXPECT_EQ(o.exit_code, 0) << command << "\n" << o.out << o.err;
  }
  return o;
}

std::string hostAgent() {
  // One byte more than the longest host name, zeroed, and gethostname is told one byte less: the
  // string stays terminated even if the name is cut. The result has to equal the agent the plugin
  // writes into its Leases.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string("cni/plova-ipam/") + host;
}

// Extra keys are merged at the top level and replace a key of the same name as a whole: an "ipam"
// in extra would drop the type given here.
std::string conf(const std::string& version, const json& extra = json::object()) {
  json c = {{"cniVersion", version},
            {"name", "e2enet"},
            {"type", "bridge"},
            {"ipam", {{"type", "plova-ipam"}}}};
  c.update(extra);
  return c.dump();
}

// A name this test gave in a run whose process is gone ("e2e-<pid>-...").
bool leftOver(const std::string& name) {
  if (!name.starts_with("e2e-")) return false;
  // For "e2e-1234-life" the search starts behind the first dash and finds the one at index 8, so
  // the four characters from index 4 give 1234.
  const auto dash = name.find('-', 4);
  if (dash == std::string::npos) return false;
  const int pid = std::atoi(name.substr(4, dash - 4).c_str());
  // Signal 0 only probes for the process. Just ESRCH counts as gone: EPERM means that it lives
  // under another user. Text that is no number gives 0 and is rejected, as kill would take 0 for
  // the caller's process group.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<ProcessResult> together(const std::vector<std::pair<EnvMap, std::string>>& runs);

class CniE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closing dash matters for the prefix searches: without it, process 12 would also claim
    // the names of process 123.
    prefix_ = "e2e-" + std::to_string(::getpid()) + "-";
    auto ranges = cluster().request(Identity::kAdmin, "GET", kRangesPath);
    ASSERT_EQ(ranges.status, 200) << ranges.body;
    const json listed = json::parse(ranges.body);
    for (const auto& item : listed["items"]) {
      const std::string name = item["metadata"]["name"];
      // Leftovers of dead runs are deleted first. Any other Range ends the test, because the
      // plugin could allocate from it and the exact addresses expected below would no longer hold.
      if (leftOver(name)) {
        cluster().request(Identity::kAdmin, "DELETE", std::string(kRangesPath) + "/" + name);
        continue;
      }
      FAIL() << "the cluster holds a Range of someone else: " << name;
    }
    auto leases = cluster().request(Identity::kAdmin, "GET", kLeasesPath);
    const json held = json::parse(leases.body);
    for (const auto& item : held["items"]) {
      // Unlike Ranges, Leases of other holders are left in place and don't stop the test.
      if (leftOver(item["spec"].value("for", ""))) {
        cluster().request(Identity::kAdmin, "DELETE",
                          std::string(kLeasesPath) + "/" + item["metadata"]["name"].get<std::string>());
      }
    }
    // mkdtemp writes the final name into this array, so it can't be a string literal. dir_ is set
    // only after success, and TearDown removes nothing while it is empty.
    char tmpl[] = "/tmp/plova-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    for (const auto& name : ranges_) {
      cluster().request(Identity::kAdmin, "DELETE", std::string(kRangesPath) + "/" + name);
    }
    // Leases are found by their holder and not from a record, because most are created by the
    // plugin and not by the test.
    for (const auto& lease : ourLeases()) {
      cluster().request(Identity::kAdmin, "DELETE",
                        std::string(kLeasesPath) + "/" + lease["metadata"]["name"].get<std::string>());
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static const Cluster& cluster() { return Cluster::get(); }

  std::string container(const std::string& suffix) const { return prefix_ + suffix; }

  // Without sub-ranges the "ranges" key is left out and the network as a whole is the pool. The
  // name is recorded only once the server has accepted the Range, so TearDown deletes just what
  // exists.
  void addRange(const std::string& suffix, const std::string& network, const std::string& gateway,
                json sub = json::array(), const std::string& type = "IPv4") {
    const std::string name = prefix_ + suffix;
    json range = {{"apiVersion", "ipam.plova.dev/v1"},
                  {"kind", "Range"},
                  {"metadata", {{"name", name}}},
                  {"spec", {{"type", type}, {"network", network}, {"gateway", gateway}}}};
    if (!sub.empty()) range["spec"]["ranges"] = sub;
    auto reply = cluster().request(Identity::kAdmin, "POST", kRangesPath, range.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    ranges_.push_back(name);
  }

  void addLease(const std::string& ip, const std::string& for_, const std::string& agent) {
    std::string name = ip;
    std::replace(name.begin(), name.end(), '.', '-');
    json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", name}}},
                  {"spec", {{"ip", ip}, {"for", for_}, {"agent", agent}}}};
    auto reply = cluster().request(Identity::kAdmin, "POST", kLeasesPath, lease.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
  }

  // The plugin gets the node's kubeconfig while the fixture itself acts as admin. dir_ comes first
  // in CNI_PATH so that a delegating plugin finds the link placed there.
  EnvMap env(const std::string& command, const std::string& id,
             const std::string& netns = kNoNetns) const {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", dir_},
            {"KUBECONFIG", cluster().kubeconfig(Identity::kNode)},
            {"CNI_COMMAND", command},
            {"CNI_CONTAINERID", id},
            {"CNI_NETNS", netns},
            {"CNI_IFNAME", "eth0"},
            {"CNI_PATH", dir_ + ":/usr/lib/cni"}};
  }

  ProcessResult plugin(const std::string& command, const std::string& id, const std::string& config) {
    return exec(kPlugin, env(command, id), config);
  }

  // The Leases this test's containers hold, in list order.
  std::vector<json> ourLeases() const {
    std::vector<json> out;
    auto reply = cluster().request(Identity::kAdmin, "GET", kLeasesPath);
    if (reply.status != 200) {
      // An ASSERT can't be used in a function that returns a value, so the failure is recorded and
      // an empty list returned.
      ADD_FAILURE() << reply.body;
      return out;
    }
    const json listed = json::parse(reply.body);
    for (const auto& item : listed["items"]) {
      if (item["spec"].value("for", "").starts_with(prefix_)) out.push_back(item);
    }
    return out;
  }

  // Gives a null JSON value when the container holds no Lease, which callers test with is_null();
  // with several Leases the first in list order wins.
  json leaseOf(const std::string& id) const {
    for (const auto& l : ourLeases()) {
      if (l["spec"].value("for", "") == id) return l;
    }
    return nullptr;
  }

  std::string prefix_;
  std::string dir_;
  std::vector<std::string> ranges_;
};

TEST_F(CniE2ETest, VersionObject) {
  auto v = plugin("VERSION", container("v"), "");
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out,
            R"({"cniVersion":"1.1.0","supportedVersions":["0.1.0","0.2.0","0.3.0","0.3.1","0.4.0","1.0.0","1.1.0"]})"
            "\n");
}

TEST_F(CniE2ETest, LifeCycle) {
  // The pool starts at .10, so the first ADD must yield 192.0.2.10. The /24 in the result comes
  // from the network, not from the bounds of the pool.
  addRange("life", "192.0.2.0/24", "192.0.2.1", json::array({{{"from", "192.0.2.10"}, {"to", "192.0.2.20"}}}));
  const std::string id = container("a");
  const std::string dns_conf =
      conf("1.0.0", {{"dns", {{"nameservers", {"192.0.2.53"}}, {"search", {"example.test"}}}}});

  auto add = plugin("ADD", id, dns_conf);
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  // Compared as text, so the indent and the order of keys count as well. The dns block is the one
  // from the network configuration.
  EXPECT_EQ(add.out, R"({
    "cniVersion": "1.0.0",
    "dns": {
        "nameservers": [
            "192.0.2.53"
        ],
        "search": [
            "example.test"
        ]
    },
    "ips": [
        {
            "address": "192.0.2.10/24",
            "gateway": "192.0.2.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ]
})");
  json lease = leaseOf(id);
  ASSERT_FALSE(lease.is_null());
  EXPECT_EQ(lease["metadata"]["name"], "192-0-2-10");
  EXPECT_EQ(lease["spec"]["ip"], "192.0.2.10");
  EXPECT_EQ(lease["spec"]["agent"], hostAgent());
  EXPECT_TRUE(lease["spec"]["lastAssigned"].is_string());

  // Another node rewrote the Lease: CHECK refuses it, DEL leaves it alone.
  lease["spec"]["agent"] = "cni/plova-ipam/elsewhere";
  // A date far in the past makes the later renewal visible. The PUT sends back the object just
  // read, including its resourceVersion, so it would be refused had the Lease changed in between.
  lease["spec"]["lastAssigned"] = "2020-01-01T00:00:00Z";
  auto put = cluster().request(Identity::kAdmin, "PUT", std::string(kLeasesPath) + "/192-0-2-10",
                               lease.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  auto mismatch = plugin("CHECK", id, conf("1.0.0"));
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.out,
            R"({"code":999,"msg":"plova-ipam/check: agent mismatch","details":"lease belongs to different agent"})");
  auto kept = plugin("DEL", id, conf("1.0.0"));
  // A Lease of another agent is no error for DEL: it reports success without output, and only the
  // Lease still being there shows that nothing was released.
  EXPECT_EQ(kept.exit_code, 0) << kept.out << kept.err;
  EXPECT_EQ(kept.out, "");
  ASSERT_FALSE(leaseOf(id).is_null());

  // ADD again: the same address, the Lease taken over and renewed.
  auto again = plugin("ADD", id, conf("0.4.0"));
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The 0.4.0 form differs from the 1.0.0 one above: each address carries a "version", and dns
  // comes last, empty here because this configuration sets none.
  EXPECT_EQ(again.out, R"({
    "cniVersion": "0.4.0",
    "ips": [
        {
            "version": "4",
            "address": "192.0.2.10/24",
            "gateway": "192.0.2.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ],
    "dns": {}
})");
  lease = leaseOf(id);
  EXPECT_EQ(lease["spec"]["agent"], hostAgent());
  EXPECT_NE(lease["spec"]["lastAssigned"], "2020-01-01T00:00:00Z");
  // One Lease in total proves that the second ADD reused the first Lease instead of taking another
  // address.
  EXPECT_EQ(ourLeases().size(), 1u);
  // The update carried no managed fields: the server kept its own and gave
  // the renewed fields back to the plugin.
  ASSERT_TRUE(lease["metadata"]["managedFields"].is_array()) << lease.dump();
  // The admin's PUT had changed lastAssigned, so the field has to show up again under the manager
  // plova-ipam. Entries of other managers may exist beside it; one match is enough.
  bool renewed_by_plugin = false;
  for (const json& entry : lease["metadata"]["managedFields"]) {
    ASSERT_TRUE(entry["fieldsV1"].is_object()) << lease.dump();
    if (entry["manager"] == "plova-ipam" &&
        entry["fieldsV1"]["f:spec"].contains("f:lastAssigned")) {
      renewed_by_plugin = true;
    }
  }
  EXPECT_TRUE(renewed_by_plugin) << lease.dump();

  auto check = plugin("CHECK", id, conf("0.4.0"));
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");

  auto del = plugin("DEL", id, conf("0.4.0"));
  EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  EXPECT_EQ(del.out, "");
  EXPECT_TRUE(leaseOf(id).is_null());
  // The Lease is already gone, and a repeated DEL must still succeed, as a runtime may send it
  // more than once. CHECK, in contrast, fails without a Lease.
  auto del2 = plugin("DEL", id, conf("0.4.0"));
  EXPECT_EQ(del2.exit_code, 0) << del2.out << del2.err;

  auto gone = plugin("CHECK", id, conf("1.0.0"));
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out,
            R"({"code":999,"msg":"plova-ipam/check: unable to find lease","details":"no lease found"})");
}

// GC through the binary: this node's Leases of the network whose attachment
// the runtime does not name go; the other network's, another node's, those
// without provenance and the Lease of an ADD that runs beside the GC stay.
TEST_F(CniE2ETest, GcReleasesThisNodesStaleAttachmentsOfOneNetwork) {
  addRange("gc", "203.0.113.0/24", "203.0.113.1");
  // Builds the Lease by hand because addLease sets neither annotations nor lastAssigned. An empty
  // network leaves the annotations out, which gives a Lease without provenance.
  auto plant = [&](int host, const std::string& id, const std::string& agent,
                   const std::string& network, const std::string& ifname) {
    json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", "203-0-113-" + std::to_string(host)}}},
                  {"spec",
                   {{"ip", "203.0.113." + std::to_string(host)},
                    {"for", id},
                    {"agent", agent},
                    {"lastAssigned", "2020-01-01T00:00:00Z"}}}};
    if (!network.empty()) {
      lease["metadata"]["annotations"] = {{"ipam.plova.dev/network", network},
                                          {"ipam.plova.dev/interface", ifname}};
    }
    auto reply = cluster().request(Identity::kAdmin, "POST", kLeasesPath, lease.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
  };
  // Only .10 and .12 may go. The container of .12 is the live one of .11, but its net1 isn't
  // listed as valid, so attachments have to be matched by container and interface together. The
  // last three are protected by their network, their node and the missing annotations.
  plant(10, container("gone"), hostAgent(), "e2enet", "eth0");
  plant(11, container("live"), hostAgent(), "e2enet", "eth0");
  plant(12, container("live"), hostAgent(), "e2enet", "net1");
  plant(13, container("other-net"), hostAgent(), "othernet", "eth0");
  plant(14, container("other-node"), "cni/plova-ipam/elsewhere", "e2enet", "eth0");
  plant(15, container("untraced"), hostAgent(), "", "");

  // No sub-range is set and .1 is the gateway, so this ADD gets .2, the lowest free address. The
  // pod fields in CNI_ARGS are what the annotations are checked against at the end.
  EnvMap add = env("ADD", container("new"));
  add["CNI_ARGS"] = "IgnoreUnknown=1;K8S_POD_NAMESPACE=shop;K8S_POD_NAME=web-0;K8S_POD_UID=u-1";
  EnvMap gc = env("GC", "");
  // GC concerns a whole network, not one attachment, so the variables that env() always fills in
  // are taken out again.
  for (const char* unused : {"CNI_CONTAINERID", "CNI_NETNS", "CNI_IFNAME"}) gc.erase(unused);
  const std::string gc_conf = conf(
      "1.1.0",
      {{"cni.dev/valid-attachments", {{{"containerID", container("live")}, {"ifname", "eth0"}}}}});
  // Both processes start before either is waited for. Whichever gets ahead, the same set of Leases
  // must remain, although the new container is not among the valid attachments.
  for (const ProcessResult& o : together({{add, conf("1.1.0")}, {gc, gc_conf}})) {
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  }

  std::set<std::string> left;
  for (const json& l : ourLeases()) left.insert(l["metadata"]["name"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{"203-0-113-2", "203-0-113-11", "203-0-113-13",
                                         "203-0-113-14", "203-0-113-15"}));
  // The ADD recorded where its Lease came from.
  const json fresh = leaseOf(container("new"));
  ASSERT_FALSE(fresh.is_null());
  EXPECT_EQ(fresh["metadata"]["annotations"],
            json({{"ipam.plova.dev/network", "e2enet"},
                  {"ipam.plova.dev/interface", "eth0"},
                  {"ipam.plova.dev/pod", "shop/web-0"},
                  {"ipam.plova.dev/pod-uid", "u-1"}}));
}

TEST_F(CniE2ETest, UnusableSnapshots) {
  // Two Ranges that the server stores but the plugin can't use: 300 is no valid octet for a
  // gateway, and an IPv4 network doesn't fit the type IPv6.
  addRange("bad", "198.51.100.0/24", "198.51.100.300");
  addRange("v6", "198.51.100.0/24", "198.51.100.1", json::array(), "IPv6");
  const std::string id = container("b");
  auto none = plugin("CHECK", id, conf("1.0.0"));
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, R"({"code":999,"msg":"no valid ranges found"})");
  auto unavailable = plugin("STATUS", id, conf("1.1.0"));
  EXPECT_EQ(unavailable.exit_code, 1);
  EXPECT_EQ(unavailable.out,
            R"({"code":50,"msg":"plova-ipam/status: not available","details":"no valid ranges found"})");

  // DEL releases the container's Lease whatever became of its Range: none
  // valid at all, or none holding the address.
  addLease("198.51.100.7", id, hostAgent());
  auto released = plugin("DEL", id, conf("1.0.0"));
  EXPECT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_EQ(released.out, "");
  EXPECT_TRUE(leaseOf(id).is_null());

  // One usable Range is enough for STATUS to succeed, even with the two bad ones still present.
  addRange("good", "198.51.100.0/24", "198.51.100.1");
  auto available = plugin("STATUS", id, conf("1.1.0"));
  EXPECT_EQ(available.exit_code, 0) << available.out << available.err;
  EXPECT_EQ(available.out, "");
  addLease("203.0.113.5", id, hostAgent());
  auto check = plugin("CHECK", id, conf("1.0.0"));
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out,
            R"({"code":999,"msg":"plova-ipam/check: unable to check for lease",)"
            R"("details":"unable to find matching range for lease IP 203.0.113.5 and lease 203-0-113-5"})");
  auto del = plugin("DEL", id, conf("1.0.0"));
  EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  EXPECT_EQ(del.out, "");
  EXPECT_TRUE(leaseOf(id).is_null());
}

// A pool that stays exhausted, or no valid Range at all, ends an ADD after
// the plugin's short limit with the condition's own details, instead of
// holding the runtime for the whole ADD deadline.
TEST_F(CniE2ETest, ExhaustedPoolEndsTheAddEarly) {
  // The part shared by both failures; only the details tell an unusable configuration from a full
  // pool.
  const std::string loop = R"({"code":999,"msg":"plova-ipam/add: loop attempts exhausted or timeout reached",)";
  addRange("bad", "198.51.100.0/24", "198.51.100.300");
  auto start = std::chrono::steady_clock::now();
  auto invalid = plugin("ADD", container("x"), conf("1.0.0"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(invalid.exit_code, 1) << invalid.err;
  EXPECT_EQ(invalid.out, loop + R"("details":"no valid ranges found"})");
  EXPECT_LT(took, std::chrono::seconds(15));

  // The pool has two addresses, .10 and .11, and both are taken below. With a valid Range now
  // present beside the bad one, the details must change to the missing free address.
  addRange("full", "192.0.2.0/24", "192.0.2.1",
           json::array({{{"from", "192.0.2.10"}, {"to", "192.0.2.11"}}}));
  addLease("192.0.2.10", container("p"), hostAgent());
  addLease("192.0.2.11", container("q"), hostAgent());
  start = std::chrono::steady_clock::now();
  auto full = plugin("ADD", container("x"), conf("1.0.0"));
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(full.exit_code, 1) << full.err;
  EXPECT_EQ(full.out, loop + R"("details":"unable to find free IP"})");
  EXPECT_LT(took, std::chrono::seconds(15));
  // The failed ADD must not leave a Lease behind, as the runtime got no address to release.
  EXPECT_TRUE(leaseOf(container("x")).is_null());
}

// The node's role, with or without the right to delete Leases.
class DelRefusedTest : public CniE2ETest {
 protected:
  static constexpr const char* kRole = "/apis/rbac.authorization.k8s.io/v1/clusterroles/plova-ipam";

  // role_ is non-null only while the node's role is narrowed. Restoring it comes first so that the
  // role is put back whatever the common cleanup meets.
  void TearDown() override {
    if (!role_.is_null()) setRole(role_);
    CniE2ETest::TearDown();
  }

  // Takes "delete" from the node's rights until the test ends, and waits
  // until the API server refuses it.
  void forbidDelete() {
    auto got = cluster().request(Identity::kAdmin, "GET", kRole);
    ASSERT_EQ(got.status, 200) << got.body;
    // The full role is kept before anything is changed, so TearDown can restore it even if the
    // wait below fails.
    role_ = json::parse(got.body);
    json narrowed = role_;
    for (auto& rule : narrowed["rules"]) {
      // "delete" is taken out of each rule of the role, not just the one for Leases; the other
      // verbs stay, so the plugin can still list.
      json verbs = json::array();
      for (const auto& v : rule["verbs"]) {
        if (v != "delete") verbs.push_back(v);
      }
      rule["verbs"] = verbs;
    }
    setRole(narrowed);
    waitForDelete(403);
  }

  void allowDelete() {
    setRole(role_);
    // Tells TearDown that there is nothing left to restore.
    role_ = nullptr;
    waitForDelete(404);
  }

  void setRole(json role) {
    // The saved role carries the version from before it was narrowed, and a PUT with that stale
    // version would be refused as a conflict. Without a version the write is unconditional. The
    // role is passed by value, so the saved copy stays whole.
    role["metadata"].erase("resourceVersion");
    auto put = cluster().request(Identity::kAdmin, "PUT", kRole, role.dump());
    ASSERT_EQ(put.status, 200) << put.body;
  }

  // The node's delete of a Lease that does not exist answers `status`
  // (403: refused, 404: allowed) once the authorizer has the new role.
  void waitForDelete(long status) {
    const std::string probe = std::string(kLeasesPath) + "/" + prefix_ + "probe";
    // Role changes reach the authorizer with a delay, hence the polling: up to 100 tries with 50
    // ms between them, about 5 s plus the requests. The probe names no existing Lease, so even an
    // allowed delete removes nothing.
    for (int i = 0; i < 100; ++i) {
      if (cluster().request(Identity::kNode, "DELETE", probe).status == status) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the role did not take effect";
  }

  json role_;
};

// A DEL whose delete keeps failing leaves the address taken: it answers with
// an error object so that the runtime asks again, and the next DEL releases.
TEST_F(DelRefusedTest, RefusedDeleteIsReportedAndARepeatReleases) {
  addRange("del", "192.0.2.0/24", "192.0.2.1");
  const std::string id = container("d");
  auto add = plugin("ADD", id, conf("1.0.0"));
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;

  forbidDelete();
  auto refused = plugin("DEL", id, conf("1.0.0"));
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  // Parsing without exceptions turns bad output into a discarded value, which fails the next
  // assertion and gets the raw text printed.
  const json error = json::parse(refused.out, nullptr, false);
  ASSERT_TRUE(error.is_object()) << refused.out;
  EXPECT_EQ(error["code"], 999);
  EXPECT_EQ(error["msg"], "plova-ipam/del: loop attempts exhausted or timeout reached");
  // The server's refusal has to reach the runtime in the details, not just the general message
  // about exhausted attempts.
  EXPECT_NE(error.value("details", "").find("forbidden"), std::string::npos) << refused.out;
  EXPECT_FALSE(leaseOf(id).is_null());

  allowDelete();
  auto again = plugin("DEL", id, conf("1.0.0"));
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(leaseOf(id).is_null());

  // Nothing left to release: at once, and still a success.
  const auto start = std::chrono::steady_clock::now();
  auto gone = plugin("DEL", id, conf("1.0.0"));
  EXPECT_EQ(gone.exit_code, 0) << gone.out << gone.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A DEL naming the plugin's own namespace still releases, then answers with
// the namespace error; an ADD there allocates nothing.
TEST_F(CniE2ETest, OwnNamespace) {
  addRange("own", "192.0.2.0/24", "192.0.2.1");
  const std::string id = container("o");
  const std::string error =
      R"({"code":8,"msg":"plugin's netns and netns from CNI_NETNS should not be the same"})";
  // /proc/self is resolved by the plugin process, so the path names its own namespace wherever it
  // runs.
  auto refused = exec(kPlugin, env("ADD", id, "/proc/self/ns/net"), conf("1.0.0"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, error);
  EXPECT_TRUE(leaseOf(id).is_null());

  auto add = plugin("ADD", id, conf("1.0.0"));
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  // Exit status 1 doesn't mean that nothing happened here: the Lease is released before the
  // namespace error is reported, which the last line confirms.
  auto del = exec(kPlugin, env("DEL", id, "/proc/self/ns/net"), conf("1.0.0"));
  EXPECT_EQ(del.exit_code, 1);
  EXPECT_EQ(del.out, error);
  EXPECT_TRUE(leaseOf(id).is_null());
}

// Keys the plugin does not know may hold any valid JSON.
TEST_F(CniE2ETest, IgnoredKeysMayHoldAnyValidJson) {
  addRange("json", "192.0.2.0/24", "192.0.2.1");
  const char* extras[] = {R"("x":1e400)", R"("x":"\ud800")"};
  for (int i = 0; i < 2; ++i) {
    const std::string extra = extras[i];
    SCOPED_TRACE(extra);
    const std::string id = container("j" + std::to_string(i));
    std::string config = conf("1.0.0");
    // Inserted as text right after the opening brace, giving {"x":1e400,"cniVersion":...; building
    // it as a JSON value would convert the number before the plugin sees it.
    config.insert(1, extra + ",");
    auto add = plugin("ADD", id, config);
    EXPECT_EQ(add.exit_code, 0) << add.out << add.err;
    EXPECT_NE(add.out.find("\"address\": \"192.0.2."), std::string::npos) << add.out;
    auto del = plugin("DEL", id, config);
    EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  }
}

// A server that takes connections and never answers: every request ends at
// its deadline, and CHECK and DEL report the listing error long before
// their own 10 s limit.
TEST_F(CniE2ETest, StalledServerEndsAtTheListTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, which getsockname reads back for the
  // kubeconfig.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes the connections from its queue, and the client then
  // waits for a TLS answer that doesn't come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string kubeconfig = dir_ + "/stalled.kubeconfig";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the plugin reads it.
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n- name: s\n  cluster:\n"
                            << "    server: https://127.0.0.1:" << ntohs(addr.sin_port) << "\n"
                            << "    insecure-skip-tls-verify: true\n"
                            << "contexts:\n- name: s\n  context: {cluster: s, user: u}\n"
                            << "current-context: s\nusers:\n- name: u\n  user: {token: t}\n";
  for (const char* cmd : {"CHECK", "DEL"}) {
    SCOPED_TRACE(cmd);
    EnvMap e = env(cmd, container("st"));
    e["KUBECONFIG"] = kubeconfig;
    const auto start = std::chrono::steady_clock::now();
    auto o = exec(kPlugin, e, conf("1.0.0"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_TRUE(o.out.starts_with(R"({"code":999,"msg":")")) << o.out;
    EXPECT_TRUE(o.out.ends_with(R"(context deadline exceeded"})")) << o.out;
    // The bound is below the commands' own 10 s limit, so passing it shows that the deadline of
    // the listing ended the run.
    EXPECT_LT(took, std::chrono::seconds(9)) << o.out;
  }
  ::close(fd);
}

// Starts one plugin process per container at once and waits for all.
std::vector<ProcessResult> together(const std::vector<std::pair<EnvMap, std::string>>& runs) {
  std::vector<std::unique_ptr<Process>> started;
  for (const auto& [e, input] : runs) {
    started.push_back(std::make_unique<Process>(std::vector<std::string>{kPlugin}, with(e, input)));
  }
  std::vector<ProcessResult> done;
  // Results come in the order of the given runs, not in the order in which the processes finish.
  for (auto& p : started) done.push_back(p->wait());
  return done;
}

TEST_F(CniE2ETest, ConcurrentAddsAndDelsOnOneRange) {
  // The pool from .10 to .39 has 30 addresses for 24 containers, so no ADD can fail for want of
  // space; a failure would point to the handling of lost races.
  addRange("busy", "198.51.100.0/24", "198.51.100.1",
           json::array({{{"from", "198.51.100.10"}, {"to", "198.51.100.39"}}}));
  constexpr int kContainers = 24;
  std::vector<std::pair<EnvMap, std::string>> adds, dels;
  for (int i = 0; i < kContainers; ++i) {
    adds.emplace_back(env("ADD", container("c" + std::to_string(i))), conf("1.0.0"));
    dels.emplace_back(env("DEL", container("c" + std::to_string(i))), conf("1.0.0"));
  }

  std::set<std::string> addresses;
  for (const ProcessResult& o : together(adds)) {
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    const json result = json::parse(o.out);
    const std::string address = result["ips"][0]["address"];
    EXPECT_TRUE(address.starts_with("198.51.100.") && address.ends_with("/24")) << address;
    addresses.insert(address);
  }
  // The set drops duplicates, so 24 entries mean that no two containers were given the same
  // address.
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kContainers));

  const auto leases = ourLeases();
  std::set<std::string> holders, ips;
  for (const auto& l : leases) {
    holders.insert(l["spec"]["for"].get<std::string>());
    // The Lease holds the bare address and the plugin prints it with its prefix length, so "/24"
    // is added to make the two sets comparable.
    ips.insert(l["spec"]["ip"].get<std::string>() + "/24");
  }
  EXPECT_EQ(leases.size(), static_cast<std::size_t>(kContainers));
  EXPECT_EQ(holders.size(), static_cast<std::size_t>(kContainers));
  EXPECT_EQ(ips, addresses);

  for (const ProcessResult& o : together(dels)) EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_TRUE(ourLeases().empty());
}

TEST_F(CniE2ETest, ConcurrentAddsSpillIntoTheNextRange) {
  // The first pool, .10 to .14, has five addresses and the second has twenty. Twelve ADDs must
  // therefore split into 5 and 7: the second Range is used only once the first is full, even under
  // concurrency.
  addRange("first", "192.0.2.0/24", "192.0.2.1",
           json::array({{{"from", "192.0.2.10"}, {"to", "192.0.2.14"}}}));
  addRange("second", "203.0.113.0/24", "203.0.113.1",
           json::array({{{"from", "203.0.113.10"}, {"to", "203.0.113.29"}}}));
  std::vector<std::pair<EnvMap, std::string>> adds;
  for (int i = 0; i < 12; ++i) adds.emplace_back(env("ADD", container("s" + std::to_string(i))), conf("1.0.0"));
  int first = 0, second = 0;
  std::set<std::string> addresses;
  for (const ProcessResult& o : together(adds)) {
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    const json result = json::parse(o.out);
    const std::string address = result["ips"][0]["address"];
    addresses.insert(address);
    if (address.starts_with("192.0.2.")) {
      ++first;
      // The gateway has to follow the Range that the address came from, not the first Range.
      EXPECT_EQ(result["ips"][0]["gateway"], "192.0.2.1");
    } else if (address.starts_with("203.0.113.")) {
      ++second;
      EXPECT_EQ(result["ips"][0]["gateway"], "203.0.113.1");
    }
  }
  EXPECT_EQ(addresses.size(), 12u);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 7);
}

// bridge executes plova-ipam from CNI_PATH and configures eth0 inside the
// namespace with what it printed.
class BridgeE2ETest : public CniE2ETest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    // Failures are tolerated because the test may have stopped before either object was made. Both
    // names are stored before creation, so a half-finished setup is cleaned up too.
    if (!netns_.empty()) shell("ip netns del " + netns_, false);
    if (!bridge_.empty()) shell("ip link del " + bridge_, false);
    CniE2ETest::TearDown();
  }

  std::string netns_;
  std::string bridge_;
};

TEST_P(BridgeE2ETest, AddCheckDel) {
  const std::string version = GetParam();
  ASSERT_TRUE(std::filesystem::exists(kBridge));
  // bridge looks for an executable named after the ipam type in the CNI_PATH directories, and dir_
  // is the first of them.
  std::filesystem::create_symlink(kPlugin, dir_ + "/plova-ipam");
  addRange("br", "203.0.113.0/24", "203.0.113.1");

  // Linux limits interface names to 15 characters. Process 1234567 gives the tag 34567 and the
  // bridge plvbr34567, which has 10.
  const std::string tag = std::to_string(::getpid() % 100000);
  netns_ = "plova-e2e-" + tag;
  bridge_ = "plvbr" + tag;
  shell("ip netns add " + netns_);
  const std::string id = container("br");
  const std::string path = "/var/run/netns/" + netns_;
  const std::string config = conf(version, {{"bridge", bridge_}});

  auto add = exec(kBridge, env("ADD", id, path), config);
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  const json lease = leaseOf(id);
  ASSERT_FALSE(lease.is_null());
  const std::string ip = lease["spec"]["ip"];
  EXPECT_NE(shell("ip netns exec " + netns_ + " ip -4 -o addr show dev eth0").out.find("inet " + ip + "/24"),
            std::string::npos);
  EXPECT_NE(shell("ip netns exec " + netns_ + " ip -4 route show default").out.find("default via 203.0.113.1"),
            std::string::npos);

  if (version != "0.3.1") {  // CHECK needs 0.4.0 or later
    json with_prev = json::parse(config);
    // CHECK compares the namespace with the result of the ADD, so the runtime has to hand that
    // result back inside the configuration.
    with_prev["prevResult"] = json::parse(add.out);
    auto check = exec(kBridge, env("CHECK", id, path), with_prev.dump());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }

  auto del = exec(kBridge, env("DEL", id, path), config);
  EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  EXPECT_TRUE(leaseOf(id).is_null());
}

INSTANTIATE_TEST_SUITE_P(Versions, BridgeE2ETest, ::testing::Values("0.3.1", "0.4.0", "1.0.0"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "0.3.1" becomes "v0_3_1".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return "v" + name;
                         });

}  // namespace
}  // namespace plova::testing
