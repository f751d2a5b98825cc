// The agent's paged lists against the local control plane: many pages of a
// few Leases give the index one whole list gives, and a continue token the
// server has compacted away starts the list again on a new snapshot.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/plova-ipam-agent/sync.h"
#include "cmd/plova-ipam/list_decode.h"
#include "lib/kube/kube.h"
#include "lib/kube/list_pages.h"
#include "tests/support/cluster.h"

namespace plova::agent {
namespace {

using nlohmann::json;
using plova::testing::Cluster;
using plova::testing::Identity;

const kube::GroupVersionKind kLeaseKind{"ipam.plova.dev", "v1", "Lease"};
const kube::GroupVersionKind kRangeKind{"ipam.plova.dev", "v1", "Range"};
constexpr int kLeases = 60;
constexpr auto kTimeout = std::chrono::seconds(30);

std::string leaseName(int i) { return "paged-203-0-113-" + std::to_string(i); }

void createLease(int i) {
  const json lease = {{"apiVersion", "ipam.plova.dev/v1"},
                      {"kind", "Lease"},
                      {"metadata", {{"name", leaseName(i)}}},
                      {"spec",
                       {{"ip", "203.0.113." + std::to_string(i)},
                        {"for", "paged-c" + std::to_string(i)},
                        {"agent", "cni/plova-ipam/paged"}}}};
  const auto reply =
      Cluster::get().request(Identity::kAdmin, "POST", testing::kLeasesPath, lease.dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
}

// The plane's etcd, from its state folder.
httplib::Client etcd() {
  std::ifstream env(testing::clusterDir() + "/env");
  int port = 0;
  for (std::string line; std::getline(env, line);) {
    if (line.rfind("ETCD_PORT=", 0) == 0) port = std::stoi(line.substr(10));
  }
  EXPECT_NE(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  return c;
}

// Compacts etcd's history up to its latest revision: every older version
// (a continue token's among them) is gone.
void compactEtcd() {
  httplib::Client c = etcd();
  auto range = c.Post("/v3/kv/range", R"({"key":"AA=="})", "application/json");
  ASSERT_TRUE(range && range->status == 200);
  const std::string revision = json::parse(range->body)["header"]["revision"];
  auto compacted =
      c.Post("/v3/kv/compaction", json{{"revision", revision}, {"physical", true}}.dump(),
             "application/json");
  ASSERT_TRUE(compacted && compacted->status == 200) << (compacted ? compacted->body : "");
}

// Our Leases in an index, by name and version.
std::vector<std::pair<std::string, std::string>> ours(const Index& index) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const v1::Lease& l : index.leases()) {
    if (l.metadata.name.rfind("paged-", 0) == 0) {
      out.emplace_back(l.metadata.name, l.metadata.resource_version + " " + l.spec.for_);
    }
  }
  return out;
}

class PagedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cleanUp();
    ASSERT_EQ(testing::createRange("paged-list", "203.0.113.0/24", "203.0.113.1").status, 201);
    for (int i = 2; i < 2 + kLeases; ++i) createLease(i);
    auto c = kube::clientForSetting(Cluster::get().kubeconfig(Identity::kAgent),
                                    kube::Environment::fromProcess(), {}, {});
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }
  void TearDown() override { cleanUp(); }
  void cleanUp() {
    testing::removeRange("paged-list",
                         [](const std::string& f) { return f.rfind("paged-c", 0) == 0; });
  }
  // Our Leases in the index a whole list (one request) gives.
  std::vector<std::pair<std::string, std::string>> whole() {
    Index index;
    auto answer = client->listRaw(kube::Context::background().withTimeout(kTimeout), kLeaseKind);
    EXPECT_TRUE(answer);
    auto list = ipam::decodeLeaseList(answer->body, answer->path);
    EXPECT_TRUE(list);
    (void)index.replaceLeases(std::move(*list->items), list->metadata.resource_version);
    return ours(index);
  }
  std::unique_ptr<kube::KubeClient> client;
};

TEST_F(PagedListTest, PagesOfAFewGiveWhatOneWholeListGives) {
  Index paged;
  std::vector<std::string> tokens;
  const PageFetch fetch = [&](const kube::ListOptions& o) {
    tokens.push_back(o.continue_token);
    return client->listRaw(kube::Context::background().withTimeout(kTimeout), kLeaseKind, o);
  };
  auto got = listInto(Kind::kLease, fetch, paged, 7);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(tokens.size(), kLeases / 7u + 1);
  EXPECT_EQ(got->differences, paged.leaseCount());  // all new to an empty index
  EXPECT_EQ(ours(paged).size(), static_cast<std::size_t>(kLeases));
  EXPECT_EQ(ours(paged), whole());
  EXPECT_EQ(paged.leasesVersion(), got->version);

  // Ranges in pages of one.
  got = listInto(Kind::kRange, kube::pageFetcher(*client, kRangeKind, kTimeout), paged, 1);
  ASSERT_TRUE(got) << got.error().message();
  bool found = false;
  for (const v1::Range& r : paged.ranges()) found = found || r.metadata.name == "paged-list";
  EXPECT_TRUE(found);
  EXPECT_TRUE(paged.ready());
}

TEST_F(PagedListTest, AnExpiredContinueTokenStartsTheListAgain) {
  Index paged;
  int starts = 0;
  bool compacted = false;
  const PageFetch fetch = [&](const kube::ListOptions& o) {
    if (o.continue_token.empty()) ++starts;
    if (!o.continue_token.empty() && !compacted) {
      // After the first page: a Lease the first snapshot lacks, then the
      // snapshot's version compacted away.
      createLease(200);
      compactEtcd();
      compacted = true;
    }
    return client->listRaw(kube::Context::background().withTimeout(kTimeout), kLeaseKind, o);
  };
  auto got = listInto(Kind::kLease, fetch, paged, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(ours(paged).size(), static_cast<std::size_t>(kLeases + 1));
  EXPECT_EQ(ours(paged), whole());
}

}  // namespace
}  // namespace plova::agent
