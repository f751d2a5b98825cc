// plovactl pools against the local control plane, run as the node identity:
// a Range with every address taken, one with overlapping sub-ranges and the
// gateway inside them, and a plain one. The numbers printed must be those
// the test counts itself from a fresh listing, address by address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Creates three Ranges and a set of Leases as admin, runs the plovactl binary against them and
// checks its JSON, table and YAML output. Object names start with a prefix built from the process
// id, and that prefix is how a test picks its own rows out of a cluster that may hold others.
// Expected numbers come from countOf, which works on the raw API objects and shares nothing with
// the command. SetUp has to create the Ranges and Leases before a test runs the command, and
// TearDown removes them by the same prefix.
constexpr const char* kCtl = PLOVA_BINARY_DIR "/cmd/plovactl/plovactl";

// Returns the address in host byte order, so that addresses can be compared and stepped through as
// plain integers. Text that is not a dotted IPv4 address gives nullopt; countOf checks for that on
// Leases but dereferences the fields of a Range directly, so those must be valid.
std::optional<std::uint32_t> v4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// What the pool of `range` (as the API server stores it) holds: counted by
// walking every address of its network, which is small here.
struct Count {
  std::uint64_t size = 0;
  std::uint64_t used = 0;
};

// Leases are matched by address alone, so `leases` may be the listing of the whole cluster: those
// outside this network are never looked up. Holding them in a set makes two Leases on one address
// count once.
Count countOf(const json& range, const json& leases) {
  const json& spec = range.at("spec");
  const std::string network = spec.at("network");
  const auto slash = network.find('/');
  const std::uint32_t base = *v4(network.substr(0, slash));
  const int bits = std::stoi(network.substr(slash + 1));
  const std::uint32_t last = base + ((std::uint64_t{1} << (32 - bits)) - 1);
  const std::uint32_t gateway = *v4(spec.at("gateway"));
  std::set<std::uint32_t> leased;
  for (const json& l : leases) {
    if (auto a = v4(l["spec"].value("ip", ""))) leased.insert(*a);
  }
  Count c;
  for (std::uint64_t a = base; a <= last; ++a) {
    // Without sub-ranges the whole network is the pool. With them an address must lie in at least
    // one, and one lying in two, such as .75 to .79 in "sub", is still visited and counted once.
    bool in = !spec.contains("ranges") || spec["ranges"].empty();
    for (const json& sub : spec.value("ranges", json::array())) {
      in = in || (a >= *v4(sub.at("from")) && a <= *v4(sub.at("to")));
    }
    // The network address, the broadcast address and the gateway are left out even when a
    // sub-range covers them. A /29 thus has 8 - 3 = 5 addresses, a /25 has 128 - 3 = 125, and
    // "sub" has the 21 from .70 to .90 less the gateway.
    if (!in || a == base || a == last || a == gateway) continue;
    ++c.size;
    if (leased.contains(static_cast<std::uint32_t>(a))) ++c.used;
  }
  return c;
}

// Walks the tree recursively and keeps each scalar as text, without deciding whether it is a
// number, a boolean or a string. The JSON side is brought to the same form by scalarsAsText.
json fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(fromYaml(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = fromYaml(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}

// The same tree with every scalar as its text, to compare with fromYaml.
json scalarsAsText(const json& j) {
  if (j.is_array() || j.is_object()) {
    json out = j;
    for (auto& item : out) item = scalarsAsText(item);
    return out;
  }
  // Strings are returned as they are, since dump() would put quotes around them. Other scalars
  // become their JSON spelling: 5 turns into "5" and true into "true".
  return j.is_string() ? j : json(j.dump());
}

class PlovactlPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closing dash matters for the starts_with checks: without it, process 12 would also claim
    // the objects of process 123.
    prefix_ = "pools-" + std::to_string(::getpid()) + "-";
    // .2 to .6, every one taken.
    addRange("full", "203.0.113.0/29", "203.0.113.1", json::array());
    // .70 to .90 but for the gateway .80: 20 addresses.
    addRange("sub", "203.0.113.64/26", "203.0.113.80",
             {{{"from", "203.0.113.70"}, {"to", "203.0.113.79"}},
              {{"from", "203.0.113.75"}, {"to", "203.0.113.90"}}});
    addRange("plain", "203.0.113.128/25", "203.0.113.129", json::array());

    // These are all the usable addresses of the /29: .1 is the gateway, .0 and .7 are the ends of
    // the network.
    for (int i = 2; i <= 6; ++i) plant("203.0.113." + std::to_string(i), "n1", "ns/full");
    // The gateway and an address outside the sub-ranges count for nothing.
    for (const char* ip : {"203.0.113.70", "203.0.113.77", "203.0.113.90"}) plant(ip, "n1", "");
    for (const char* ip : {"203.0.113.78", "203.0.113.80", "203.0.113.91"}) plant(ip, "n2", "");
    for (const char* ip : {"203.0.113.130", "203.0.113.200"}) plant(ip, "n2", "ns/plain");
    // The last usable address of the /25, and the one Lease of "plain" on node n1. The --node test
    // relies on it being filtered out.
    plant("203.0.113.254", "n1", "ns/plain");
  }

  // The keys must be those given to addRange in SetUp. The predicate matches the container ids
  // that plant writes, as they begin with the prefix too.
  void TearDown() override {
    for (const char* key : {"full", "sub", "plain"}) {
      removeRange(prefix_ + key, [&](const std::string& id) { return id.starts_with(prefix_); });
    }
  }

  // A null body is sent as an empty string, which the GET calls use. A wrong status is recorded
  // without stopping the test, and a reply that is not JSON comes back as a discarded value
  // instead of an exception.
  static json admin(const std::string& method, const std::string& path, const json& body,
                    long want) {
    auto r =
        Cluster::get().request(Identity::kAdmin, method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  void addRange(const std::string& key, const std::string& network, const std::string& gateway,
                const json& subs) const {
    json spec = {{"type", "IPv4"}, {"network", network}, {"gateway", gateway}};
    // The field is left out rather than sent empty when there are no sub-ranges; countOf reads a
    // missing list as the whole network.
    if (!subs.empty()) spec["ranges"] = subs;
    admin("POST", kRangesPath,
          {{"apiVersion", "ipam.plova.dev/v1"},
           {"kind", "Range"},
           {"metadata", {{"name", prefix_ + key}}},
           {"spec", spec}},
          201);
  }

  // Creates one Lease directly through the API, without running the CNI plugin. The node is only
  // the last segment of `agent`, and the tests expect plovactl to report that segment as the node.
  void plant(const std::string& ip, const std::string& node, const std::string& pod) {
    std::string name = prefix_ + ip;
    // The dots of the address become dashes, so .2 of "full" gets a name ending in 203-0-113-2.
    // The tests look for names in this form.
    std::ranges::replace(name, '.', '-');
    json metadata = {{"name", name}};
    // With an empty `pod` the Lease carries no annotation at all, as for those in "sub".
    if (!pod.empty()) metadata["annotations"] = {{"ipam.plova.dev/pod", pod}};
    admin("POST", kLeasesPath,
          {{"apiVersion", "ipam.plova.dev/v1"},
           {"kind", "Lease"},
           {"metadata", metadata},
           {"spec",
            {{"ip", ip},
             {"for", prefix_ + "c-" + ip},
             {"agent", "cni/plova-ipam/" + prefix_ + node},
             {"lastAssigned", "2024-05-01T10:00:00Z"}}}},
          201);
    planted_[ip] = prefix_ + node;
  }

  // Puts the binary and the kubeconfig of the node identity in front, so callers pass only the
  // subcommand and its options.
  ProcessResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {kCtl, "-k", Cluster::get().kubeconfig(Identity::kNode)});
    return run(std::move(args), ProcessOptions{.env = baseEnv(home_.path()), .timeout = 60s});
  }

  // This test's rows of a JSON view, by key, in the order printed.
  std::vector<std::pair<std::string, json>> mine(const json& view) const {
    EXPECT_TRUE(view.is_array()) << view.dump();
    std::vector<std::pair<std::string, json>> out;
    for (const json& row : view) {
      const std::string name = row.value("name", "");
      // Cuts the prefix off, so that tests compare short keys such as "full" whatever the process
      // id is. A row without a name is dropped.
      if (name.starts_with(prefix_)) out.emplace_back(name.substr(prefix_.size()), row);
    }
    return out;
  }

  // Output that is not JSON gives a discarded value, which then fails the is_array check in mine.
  static json parsed(const ProcessResult& r) {
    return json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  }

  TempDir home_;
  std::string prefix_;
  std::map<std::string, std::string> planted_;  // ip -> node
};

TEST_F(PlovactlPoolsTest, NumbersMatchAFreshCount) {
  auto r = ctl({"pools", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = mine(parsed(r));

  const json ranges = admin("GET", kRangesPath, nullptr, 200)["items"];
  const json leases = admin("GET", kLeasesPath, nullptr, 200)["items"];
  std::map<std::string, Count> counted;
  for (const json& range : ranges) {
    const std::string name = range["metadata"].value("name", "");
    if (name.starts_with(prefix_)) counted[name.substr(prefix_.size())] = countOf(range, leases);
  }
  // The fixture as meant: these hold whatever else the cluster holds.
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted["full"].size, 5u);
  // The used count of the other two Ranges is not pinned here, because another Lease in the
  // cluster on one of their addresses would raise it. For "full" it cannot exceed 5.
  EXPECT_EQ(counted["full"].used, 5u);
  EXPECT_EQ(counted["sub"].size, 20u);
  EXPECT_EQ(counted["plain"].size, 125u);

  // In list order, which is by name.
  std::vector<std::string> order;
  for (const auto& [key, row] : rows) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"full", "plain", "sub"})) << r.out;
  for (const auto& [key, row] : rows) {
    SCOPED_TRACE(key);
    const Count& c = counted[key];
    EXPECT_EQ(row.value("size", 0u), c.size) << row.dump();
    EXPECT_EQ(row.value("used", 0u), c.used) << row.dump();
    EXPECT_EQ(row.value("free", 0u), c.size - c.used) << row.dump();
    // With the planted Leases alone this is 100 * 4 / 20 = 20 for "sub" and 100 * 3 / 125 = 2.4
    // for "plain". The default of -1 makes a missing field fail.
    EXPECT_NEAR(row.value("usedPercent", -1.0), 100.0 * double(c.used) / double(c.size), 0.01);
    EXPECT_FALSE(row.contains("leases"));
  }
  EXPECT_EQ(rows.front().second.value("usedPercent", 0.0), 100.0);
  EXPECT_EQ(rows.front().second.value("network", ""), "203.0.113.0/29");
  EXPECT_EQ(rows.front().second.value("gateway", ""), "203.0.113.1");

  // The table says the same; the full Range shows nothing free.
  r = ctl({"pools", prefix_ + "full"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> words;
  // Splits on blanks and newlines and drops the empty pieces between them, so the comparison does
  // not depend on column widths.
  for (std::size_t at = 0; at < r.out.size();) {
    const auto end = r.out.find_first_of(" \n", at);
    if (end != at) words.push_back(r.out.substr(at, end - at));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"NAME", "NETWORK", "GATEWAY", "SIZE", "USED", "FREE",
                                             "USED%", prefix_ + "full", "203.0.113.0/29",
                                             "203.0.113.1", "5", "5", "0", "100.0%"}))
      << r.out;

  // One unknown name fails the whole command: nothing is printed for the Range that does exist.
  r = ctl({"pools", prefix_ + "full", prefix_ + "absent"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("no Range named"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(prefix_ + "absent"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PlovactlPoolsTest, LeasesByRangeAndNode) {
  auto r = ctl({"pools", "--leases", "-o", "json", prefix_ + "sub", prefix_ + "full"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json view = parsed(r);
  // Checked on the raw view, before mine filters it, so a row for a Range that was not asked for
  // would fail here.
  ASSERT_EQ(view.size(), 2u) << r.out;
  const auto rows = mine(view);
  ASSERT_EQ(rows.size(), 2u);
  // The arguments name "sub" first, yet the rows come in name order.
  EXPECT_EQ(rows[0].first, "full");
  auto ipsOf = [](const json& row) {
    std::vector<std::string> out;
    for (const json& l : row.value("leases", json::array())) out.push_back(l.value("ip", ""));
    return out;
  };
  EXPECT_EQ(ipsOf(rows[0].second),
            (std::vector<std::string>{"203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5",
                                      "203.0.113.6"}));
  // Sorted by address across nodes: .78 was planted after .90 and belongs to another node. The
  // planted .80 and .91 are missing because they are outside the pool.
  EXPECT_EQ(ipsOf(rows[1].second), (std::vector<std::string>{"203.0.113.70", "203.0.113.77",
                                                             "203.0.113.78", "203.0.113.90"}));
  const json& first = rows[0].second["leases"][0];
  EXPECT_EQ(first.value("name", ""), prefix_ + "203-0-113-2");
  EXPECT_EQ(first.value("container", ""), prefix_ + "c-203.0.113.2");
  EXPECT_EQ(first.value("node", ""), prefix_ + "n1");
  EXPECT_EQ(first.value("pod", ""), "ns/full");
  EXPECT_EQ(first.value("assigned", ""), "2024-05-01T10:00:00Z");

  // --node narrows the Leases alone, and implies --leases.
  r = ctl({"pools", "--node", prefix_ + "n2", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> listed;
  for (const auto& [key, row] : mine(parsed(r))) {
    // Each row has the list, even "full", which has no Lease on n2.
    ASSERT_TRUE(row.contains("leases")) << row.dump();
    for (const json& l : row["leases"]) {
      EXPECT_EQ(l.value("node", ""), prefix_ + "n2") << l.dump();
      listed.insert(l.value("ip", ""));
    }
    // All five Leases of "full" are on n1, so a count that followed the node filter would be 0.
    if (key == "full") {
      EXPECT_EQ(row.value("used", 0), 5);
    }
  }
  // .80 (the gateway) and .91 are in no pool.
  EXPECT_EQ(listed, (std::set<std::string>{"203.0.113.78", "203.0.113.130", "203.0.113.200"}));

  // The table lists them after the Ranges, one line each.
  r = ctl({"pools", "--node", prefix_ + "n2", prefix_ + "plain"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto blank = r.out.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << r.out;
  const std::string leases = r.out.substr(blank + 2);
  EXPECT_TRUE(leases.starts_with("RANGE")) << r.out;
  // The heading and the Leases on .130 and .200; the one on .254 belongs to n1.
  EXPECT_EQ(std::ranges::count(leases, '\n'), 3) << r.out;
  EXPECT_NE(leases.find(prefix_ + "203-0-113-200"), std::string::npos) << r.out;
  EXPECT_NE(leases.find("ns/plain"), std::string::npos) << r.out;
}

TEST_F(PlovactlPoolsTest, YamlSaysWhatJsonSays) {
  auto as_json = ctl({"pools", "--leases", "-o", "json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  auto as_yaml = ctl({"pools", "--leases", "-o", "yaml"});
  ASSERT_EQ(as_yaml.exit_code, 0) << as_yaml.err;
  json from_yaml;
  // A parse error is caught so that the failure shows the YAML text along with the reason.
  try {
    from_yaml = fromYaml(YAML::Load(as_yaml.out));
  } catch (const YAML::Exception& e) {
    FAIL() << e.what() << "\n" << as_yaml.out;
  }
  // Makes sure the comparison below covers the three Ranges and does not pass on two empty
  // outputs.
  ASSERT_EQ(mine(parsed(as_json)).size(), 3u);
  EXPECT_EQ(from_yaml, scalarsAsText(parsed(as_json))) << as_yaml.out;
}

}  // namespace
}  // namespace plova::testing
