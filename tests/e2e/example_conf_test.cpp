// The shipped examples on a node: the example Ranges in the cluster, the
// example network configuration handed to Debian's bridge plugin as a runtime
// hands over a configuration list, and plova-ipam found on CNI_PATH with its
// kubeconfig from its configuration file, as deploy/install-node.sh sets it
// up. The namespace gets an address of the first example Range.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;

// The path of the built plugin. SetUp links it into `bin_`, so the bridge plugin finds this build
// by name on CNI_PATH.
constexpr const char* kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
constexpr const char* kBridge = "/usr/lib/cni/bridge";
constexpr const char* kIp = "/sbin/ip";
constexpr const char* kExamples = PLOVA_SOURCE_DIR "/deploy/examples";

// Every scalar becomes a string: the Range fields are all strings.
json toJson(const YAML::Node& node) {
  // Maps and sequences recurse, so nesting is kept. An unquoted `24` or `true` comes out as "24"
  // or "true", and a key with no value becomes JSON null.
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = toJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(toJson(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}

std::uint32_t ipv4(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return ntohl(a.s_addr);
}

// SetUp prepares the Ranges, the plugin directory and the namespace, and records in the fields
// what it made. The test body adds the bridge name, and TearDown works from these fields alone, so
// whatever is to be removed has to be recorded there.
class ExampleConfTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still runs and
  // has to cope with a half-finished setup.
  void SetUp() override {
    for (const auto& doc : YAML::LoadAll(readText(std::string(kExamples) + "/ranges.yaml"))) {
      // The file holds several YAML documents. One that is not a map, such as the empty document
      // after a trailing separator, is passed over.
      if (doc.IsMap()) ranges_.push_back(toJson(doc));
    }
    ASSERT_FALSE(ranges_.empty());
    std::vector<std::string> names;
    for (const auto& r : ranges_) names.push_back(r["metadata"]["name"]);

    // The allocation must come from the example Ranges alone; example Ranges
    // left by an interrupted run are replaced.
    auto listed = cluster().request(Identity::kAdmin, "GET", kRangesPath);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json present = json::parse(listed.body);
    for (const auto& item : present["items"]) {
      const std::string name = item["metadata"]["name"];
      // The check comes before the delete of the same item, so a Range that is not among the
      // examples ends the setup untouched. Example Ranges listed ahead of it are already deleted
      // by then.
      ASSERT_NE(std::find(names.begin(), names.end(), name), names.end())
          << "the cluster holds a Range of someone else: " << name;
      cluster().request(Identity::kAdmin, "DELETE", std::string(kRangesPath) + "/" + name);
    }
    for (const auto& r : ranges_) {
      auto reply = cluster().request(Identity::kAdmin, "POST", kRangesPath, r.dump());
      ASSERT_EQ(reply.status, 201) << reply.body;
      // Recorded only after the 201, so TearDown deletes just the Ranges this run created.
      created_.push_back(r["metadata"]["name"]);
    }

    // The node: plova-ipam on the plugin path, its configuration file naming
    // the node's kubeconfig.
    std::filesystem::create_symlink(kPlugin, bin_.path() + "/plova-ipam");
    // The configuration file has to lie under `home_`, the directory that ip() and bridge() hand
    // to baseEnv for the programs they start.
    std::filesystem::create_directories(home_.path() + "/.local/cni-plova-ipam");
    home_.write(".local/cni-plova-ipam/plova-ipam.yaml",
                "kubeconfig: " + cluster().kubeconfig(Identity::kNode) + "\n");

    // The process id keeps the namespace and the container id of runs on the same host apart.
    tag_ = std::to_string(::getpid());
    netns_ = "plova-example-" + tag_;
    id_ = "example-" + tag_;
    ASSERT_EQ(ip({"netns", "add", netns_}).exit_code, 0);
  }

  // Also runs after a failed SetUp or test. An empty name means its step was never reached, and
  // results of the `ip` calls are ignored because the object may not exist.
  void TearDown() override {
    if (!netns_.empty()) (void)ip({"netns", "del", netns_});
    // A bridge that was on the host before the test stays. Only one that appeared during the test
    // is deleted.
    if (!bridge_.empty() && !bridge_existed_) (void)ip({"link", "del", bridge_});
    for (const auto& name : created_) {
      cluster().request(Identity::kAdmin, "DELETE", std::string(kRangesPath) + "/" + name);
    }
    auto leases = cluster().request(Identity::kAdmin, "GET", kLeasesPath);
    if (leases.status != 200) return;
    const json held = json::parse(leases.body);
    for (const auto& item : held["items"]) {
      // Leases remain here when the test stopped before its DEL. Only those of this run's
      // container id are deleted; a lease without `for` reads as empty and is skipped.
      if (item["spec"].value("for", "") != id_) continue;
      cluster().request(Identity::kAdmin, "DELETE",
                        std::string(kLeasesPath) + "/" + item["metadata"]["name"].get<std::string>());
    }
  }

  static const Cluster& cluster() { return Cluster::get(); }

  ProcessResult ip(std::vector<std::string> args) const {
    args.insert(args.begin(), kIp);
    return run(std::move(args), {.env = baseEnv(home_.path())});
  }

  // CNI passes the parameters in the environment and the configuration on standard input. ADD and
  // DEL must name the same container id, namespace and interface, which is why both go through
  // here.
  ProcessResult bridge(const std::string& command, const std::string& config) const {
    auto env = baseEnv(home_.path());
    env.insert({{"CNI_COMMAND", command},
                {"CNI_CONTAINERID", id_},
                {"CNI_NETNS", "/var/run/netns/" + netns_},
                {"CNI_IFNAME", "eth0"},
                {"CNI_PATH", bin_.path() + ":/usr/lib/cni"}});
    return run({kBridge}, {.env = env, .stdin_data = config});
  }

  // Returns null when no lease is held for the id. The test relies on both answers: a lease after
  // ADD, null after DEL.
  json leaseOf(const std::string& id) const {
    auto reply = cluster().request(Identity::kAdmin, "GET", kLeasesPath);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json held = json::parse(reply.body);
    for (const auto& item : held["items"]) {
      if (item["spec"].value("for", "") == id) return item;
    }
    return nullptr;
  }

  TempDir home_;
  TempDir bin_;
  std::vector<json> ranges_;
  std::vector<std::string> created_;
  std::string tag_;
  std::string netns_;
  std::string id_;
  std::string bridge_;
  bool bridge_existed_ = false;
};

TEST_F(ExampleConfTest, BridgeGivesTheNamespaceAnAddressOfTheFirstRange) {
  ASSERT_TRUE(std::filesystem::exists(kBridge));
  const json list = json::parse(readText(std::string(kExamples) + "/10-plova.conflist"));
  // Only the first plugin is run below, so a list with more would be tested in part.
  ASSERT_EQ(list["plugins"].size(), 1u);
  // A runtime runs each plugin of a list with the list's version and name.
  json config = list["plugins"][0];
  config["cniVersion"] = list["cniVersion"];
  config["name"] = list["name"];
  ASSERT_EQ(config["type"], "bridge");
  ASSERT_EQ(config["ipam"]["type"], "plova-ipam");
  bridge_ = config["bridge"];
  // Has to be asked before ADD, since the bridge plugin creates a missing bridge. if_nametoindex
  // gives 0 for an interface that does not exist.
  bridge_existed_ = ::if_nametoindex(bridge_.c_str()) != 0;

  // The first example Range in the order the API server lists them: by name.
  const json& first = *std::min_element(ranges_.begin(), ranges_.end(), [](const json& a, const json& b) {
    return a["metadata"]["name"] < b["metadata"]["name"];
  });
  const std::string network = first["spec"]["network"];
  const std::string prefix = network.substr(network.find('/'));
  const std::string gateway = first["spec"]["gateway"];
  ASSERT_FALSE(first["spec"]["ranges"].empty());
  const auto from = ipv4(first["spec"]["ranges"][0]["from"]);
  const auto to = ipv4(first["spec"]["ranges"][0]["to"]);

  auto add = bridge("ADD", config.dump());
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  const json lease = leaseOf(id_);
  ASSERT_FALSE(lease.is_null()) << add.out << add.err;
  const std::string address = lease["spec"]["ip"];
  // Both ends of the range count as part of it.
  EXPECT_GE(ipv4(address), from);
  EXPECT_LE(ipv4(address), to);
  const json result = json::parse(add.out);
  // The plugin's printed result must name the same address as the lease in the cluster, with the
  // prefix length of the Range's network.
  EXPECT_EQ(result["ips"][0]["address"], address + prefix) << add.out;

  auto addr = ip({"netns", "exec", netns_, kIp, "-4", "-o", "addr", "show", "dev", "eth0"});
  ASSERT_EQ(addr.exit_code, 0) << addr.err;
  // The closing space ends the match, so an expected "/2" is not found in "/24".
  EXPECT_NE(addr.out.find("inet " + address + prefix + " "), std::string::npos) << addr.out;
  auto route = ip({"netns", "exec", netns_, kIp, "-4", "route", "show", "default"});
  EXPECT_NE(route.out.find("default via " + gateway + " "), std::string::npos) << route.out;

  auto del = bridge("DEL", config.dump());
  EXPECT_EQ(del.exit_code, 0) << del.out << del.err;
  EXPECT_TRUE(leaseOf(id_).is_null());
  auto gone = ip({"netns", "exec", netns_, kIp, "-4", "-o", "addr", "show", "dev", "eth0"});
  // `ip` exits non-zero when the device does not exist, so this shows that DEL removed eth0 and
  // not just its address.
  EXPECT_NE(gone.exit_code, 0) << gone.out;
}

}  // namespace
}  // namespace plova::testing
