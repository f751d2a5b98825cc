// plovactl check against the local control plane, run as the node identity:
// Leases planted with the provenance of live, deleted, finished and renamed
// pods, of a deleted Node, of a podman host, without provenance, outside
// every Range and twice for one container; the report must name each leak
// with its reason and nothing else, and a release must take exactly the
// leaks that still are leaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCtl = PLOVA_BINARY_DIR "/cmd/plovactl/plovactl";

// What the report must say of a planted Lease.
struct Planted {
  std::string key;  // the Lease's name after the prefix
  std::string ip;
  std::string container;  // after the prefix
  std::string state;
  std::string leak;  // the leak rules' verdict, "" for none
};

// A deleted pod's Lease is a leak; outside every Range or beside a twin it
// is reported as such and never released.
const std::vector<Planted> kPlanted = {
    {"live", "192.0.2.10", "live", "live", ""},
    {"deleted", "192.0.2.11", "deleted", "leak", "pod gone"},
    {"finished", "192.0.2.12", "finished", "leak", "pod finished"},
    {"renamed", "192.0.2.13", "renamed", "leak", "pod gone"},
    {"node-deleted", "192.0.2.14", "node-deleted", "leak", "node deleted"},
    {"host-name", "192.0.2.19", "host-name", "live", ""},
    {"podman", "192.0.2.15", "podman", "live", ""},
    {"bare", "192.0.2.16", "bare", "live", ""},
    {"outside", "100.64.77.7", "outside", "orphaned", "pod gone"},
    {"dup-a", "192.0.2.17", "dup", "duplicate", "pod gone"},
    {"dup-b", "192.0.2.18", "dup", "duplicate", ""},
};

class PlovactlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Cluster& c = Cluster::get();
    prefix_ = "ctl-" + std::to_string(::getpid()) + "-";
    ns_ = prefix_ + "ns";
    node_ = prefix_ + "node";
    gone_node_ = prefix_ + "gone-node";
    auto range = createRange(prefix_ + "range", "192.0.2.0/24", "192.0.2.1");
    ASSERT_EQ(range.status, 201) << range.body;
    admin("POST", "/api/v1/nodes", {{"metadata", {{"name", node_}}}}, 201);
    admin("POST", "/api/v1/namespaces", {{"metadata", {{"name", ns_}}}}, 201);
    // Pods need the namespace's default service account, which a plane
    // without a controller manager does not make.
    c.request(Identity::kAdmin, "POST", "/api/v1/namespaces/" + ns_ + "/serviceaccounts",
              json{{"metadata", {{"name", "default"}}}}.dump());

    for (const char* pod : {"live", "deleted", "finished", "renamed"}) uids_[pod] = createPod(pod);
    removePod("deleted");
    finishPod("finished");
    removePod("renamed");
    createPod("renamed");  // the same name, another pod

    const json live = podRecord("live", uids_["live"]);
    const json gone = podRecord("deleted", uids_["deleted"]);
    plant("live", live, node_);
    plant("deleted", gone, node_);
    plant("finished", podRecord("finished", uids_["finished"]), node_);
    plant("renamed", podRecord("renamed", uids_["renamed"]), node_);
    // The Node that wrote the Lease is gone, and so is its pod (recorded
    // without a UID, as older runtimes pass it).
    plant("node-deleted", podRecord("on-gone-node", ""), gone_node_);
    // No Node of the name the Lease carries, but its pod lives: a node
    // that wrote a host name other than its Node's.
    plant("host-name", live, gone_node_);
    // A host that is not a Kubernetes node names no pod.
    plant("podman", {{"ipam.plova.dev/network", "ctlnet"}, {"ipam.plova.dev/interface", "eth0"}},
          prefix_ + "podman-host");
    plant("bare", nullptr, gone_node_);
    plant("outside", gone, node_);
    plant("dup-a", gone, node_);
    plant("dup-b", live, node_);
  }

  void TearDown() override {
    const Cluster& c = Cluster::get();
    removeRange(prefix_ + "range", [&](const std::string& id) { return id.starts_with(prefix_); });
    for (const char* pod : {"live", "finished", "renamed"}) {
      c.request(Identity::kAdmin, "DELETE", podsPath() + "/" + pod + "?gracePeriodSeconds=0");
    }
    c.request(Identity::kAdmin, "DELETE", "/api/v1/namespaces/" + ns_);
    c.request(Identity::kAdmin, "DELETE", "/api/v1/nodes/" + node_);
    c.request(Identity::kAdmin, "DELETE", "/api/v1/nodes/" + gone_node_);
  }

  static json admin(const std::string& method, const std::string& path, const json& body,
                    long want) {
    auto r =
        Cluster::get().request(Identity::kAdmin, method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  std::string podsPath() const { return "/api/v1/namespaces/" + ns_ + "/pods"; }

  std::string createPod(const std::string& name) const {
    const json pod = {{"metadata", {{"name", name}}},
                      {"spec",
                       {{"nodeName", node_},
                        {"automountServiceAccountToken", false},
                        {"containers", {{{"name", "c"}, {"image", "plova.invalid/none"}}}}}}};
    return admin("POST", podsPath(), pod, 201)["metadata"].value("uid", "");
  }
  void removePod(const std::string& name) const {
    admin("DELETE", podsPath() + "/" + name + "?gracePeriodSeconds=0", nullptr, 200);
  }
  void finishPod(const std::string& name) const {
    json pod = admin("GET", podsPath() + "/" + name, nullptr, 200);
    pod["status"]["phase"] = "Succeeded";
    admin("PUT", podsPath() + "/" + name + "/status", pod, 200);
  }

  json podRecord(const std::string& pod, const std::string& uid) const {
    return {{"ipam.plova.dev/network", "ctlnet"},
            {"ipam.plova.dev/interface", "eth0"},
            {"ipam.plova.dev/pod", ns_ + "/" + pod},
            {"ipam.plova.dev/pod-uid", uid}};
  }

  void plant(const std::string& key, const json& annotations, const std::string& host) const {
    const auto it = std::ranges::find(kPlanted, key, &Planted::key);
    ASSERT_NE(it, kPlanted.end());
    json metadata = {{"name", prefix_ + key}};
    if (!annotations.is_null()) metadata["annotations"] = annotations;
    const json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                        {"kind", "Lease"},
                        {"metadata", metadata},
                        {"spec",
                         {{"ip", it->ip},
                          {"for", prefix_ + it->container},
                          {"agent", "cni/plova-ipam/" + host},
                          {"lastAssigned", "2024-05-01T10:00:00Z"}}}};
    admin("POST", kLeasesPath, lease, 201);
  }

  std::vector<std::string> names(const std::vector<std::string>& keys) const {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(prefix_ + k);
    return out;
  }
  std::vector<std::string> allNames() const {
    std::vector<std::string> keys;
    for (const Planted& p : kPlanted) keys.push_back(p.key);
    return names(keys);
  }

  // Runs plovactl as the node identity.
  ProcessResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {kCtl, "-k", Cluster::get().kubeconfig(Identity::kNode)});
    return run(std::move(args), ProcessOptions{.env = baseEnv(home_.path()), .timeout = 60s});
  }

  // The JSON report's rows of this test's Leases, by key.
  std::map<std::string, json> mine(const ProcessResult& r) const {
    const json report = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(report.is_array()) << r.out << r.err;
    std::map<std::string, json> out;
    if (!report.is_array()) return out;
    for (const json& row : report) {
      const std::string name = row.value("name", "");
      if (name.starts_with(prefix_)) out[name.substr(prefix_.size())] = row;
    }
    return out;
  }

  // The keys of this test's Leases the cluster holds.
  std::set<std::string> held() const {
    std::set<std::string> out;
    const json listed = admin("GET", kLeasesPath, nullptr, 200);
    for (const json& l : listed.value("items", json::array())) {
      const std::string name = l["metadata"].value("name", "");
      if (name.starts_with(prefix_)) out.insert(name.substr(prefix_.size()));
    }
    return out;
  }

  TempDir home_;
  std::string prefix_, ns_, node_, gone_node_;
  std::map<std::string, std::string> uids_;
};

TEST_F(PlovactlTest, ReportsEachLeaseWithItsState) {
  auto r = ctl({"check", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = mine(r);
  ASSERT_EQ(rows.size(), kPlanted.size()) << r.out;
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.key);
    ASSERT_TRUE(rows.contains(p.key));
    const json& row = rows.at(p.key);
    EXPECT_EQ(row.value("state", ""), p.state) << row.dump();
    EXPECT_EQ(row.value("leak", ""), p.leak) << row.dump();
    EXPECT_EQ(row.value("ip", ""), p.ip);
    EXPECT_EQ(row.value("container", ""), prefix_ + p.container);
    if (p.state == "leak") {
      EXPECT_EQ(row.value("reason", ""), p.leak);
    }
    EXPECT_EQ(row.value("action", "?"), "");
  }
  EXPECT_EQ(rows.at("live").value("node", ""), node_);
  EXPECT_EQ(rows.at("live").value("pod", ""), ns_ + "/live");
  EXPECT_EQ(rows.at("live").value("podUID", ""), uids_["live"]);
  EXPECT_EQ(rows.at("bare").value("provenance", true), false);
  EXPECT_EQ(rows.at("bare").value("reason", ""), "no provenance");
  EXPECT_EQ(rows.at("podman").value("pod", "?"), "");
  EXPECT_EQ(rows.at("dup-a")["duplicates"], json::array({prefix_ + "dup-b"}));
  EXPECT_EQ(rows.at("dup-b")["duplicates"], json::array({prefix_ + "dup-a"}));

  // The table, of the named Leases only; leaks fail the run on request.
  r = ctl({"check", prefix_ + "deleted", prefix_ + "bare"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("NAME")) << r.out;
  EXPECT_NE(lines[2].find(prefix_ + "deleted"), std::string::npos) << r.out;
  EXPECT_NE(lines[2].find("leak"), std::string::npos) << r.out;
  EXPECT_NE(lines[2].find("pod gone"), std::string::npos) << r.out;
  EXPECT_NE(lines[1].find("no provenance"), std::string::npos) << r.out;

  r = ctl({"check", "--fail-on-leak", prefix_ + "deleted"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  r = ctl({"check", "--fail-on-leak", prefix_ + "live", prefix_ + "outside", prefix_ + "dup-a"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = ctl({"check", prefix_ + "absent"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("no Lease named"), std::string::npos) << r.err;
}

TEST_F(PlovactlTest, ReleaseTakesExactlyTheLeaks) {
  std::vector<std::string> args = {"check", "--release", "-o", "json"};
  for (const auto& n : allNames()) args.push_back(n);
  auto r = ctl(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = mine(r);
  ASSERT_EQ(rows.size(), kPlanted.size()) << r.out;
  std::set<std::string> stay;
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.key);
    const json& row = rows.at(p.key);
    if (p.state == "leak") {
      EXPECT_EQ(row.value("action", ""), "released") << row.dump();
      EXPECT_EQ(row.value("actionReason", ""), p.leak) << row.dump();
    } else {
      EXPECT_EQ(row.value("action", "?"), "") << row.dump();
      stay.insert(p.key);
    }
  }
  EXPECT_EQ(held(), stay);
}

// A saved report is released later: a Lease rewritten since and a Node that
// came back are kept, the rest of the leaks go.
TEST_F(PlovactlTest, ReleaseOfASavedReportKeepsWhatChanged) {
  auto r = ctl({"check", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json saved = json::array();
  for (auto& [key, row] : mine(r)) saved.push_back(row);
  const std::string report = home_.write("report.json", saved.dump());

  json lease = admin("GET", std::string(kLeasesPath) + "/" + prefix_ + "deleted", nullptr, 200);
  lease["spec"]["lastAssigned"] = "2024-05-02T10:00:00Z";  // as a repeated ADD would
  admin("PUT", std::string(kLeasesPath) + "/" + prefix_ + "deleted", lease, 200);
  admin("POST", "/api/v1/nodes", {{"metadata", {{"name", gone_node_}}}}, 201);

  r = ctl({"check", "--release", "--from", report, "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = mine(r);
  EXPECT_EQ(rows.at("deleted").value("action", ""), "kept");
  EXPECT_EQ(rows.at("deleted").value("actionReason", ""), "lease changed since the report");
  EXPECT_EQ(rows.at("node-deleted").value("action", ""), "kept");
  EXPECT_EQ(rows.at("node-deleted").value("actionReason", ""), "node " + gone_node_ + " exists");
  EXPECT_EQ(rows.at("finished").value("action", ""), "released");
  EXPECT_EQ(rows.at("renamed").value("action", ""), "released");
  EXPECT_EQ(held(), (std::set<std::string>{"live", "deleted", "node-deleted", "host-name", "podman",
                                           "bare", "outside", "dup-a", "dup-b"}));

  // Released once: a second go finds those Leases gone and keeps the rest.
  r = ctl({"check", "--release", "--from", report});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("4 leaked, 0 released, 4 kept, 0 failed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plova::testing
