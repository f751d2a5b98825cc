#include "cmd/plovactl/report.h"

#include <gtest/gtest.h>

#include <map>

#include "alloc/provenance.h"
#include "alloc/testing.h"

namespace plova::ctl {
namespace {

using alloc::testing::makeLease;
using alloc::testing::makeRange;

constexpr const char* kLiveUID = "uid-live";
constexpr const char* kDoneUID = "uid-done";

// A Lease written by `node` for `pod_uid` ("" records a pod without UID;
// "-" records no pod; none: no provenance at all).
v1::Lease lease(const std::string& name, const std::string& ip, const std::string& container,
                const std::string& node, std::optional<std::string> pod_uid) {
  v1::Lease l = makeLease(name, ip, container, "cni/plova-ipam/" + node);
  l.metadata.uid = name + "-uid";
  l.metadata.resource_version = "7";
  if (!pod_uid) return l;
  alloc::Provenance p;
  p.network = "net";
  p.interface = "eth0";
  if (*pod_uid != "-") {
    p.pod_namespace = "ns";
    p.pod_name = "pod-" + name;
    p.pod_uid = *pod_uid;
  }
  alloc::recordProvenance(l, p);
  return l;
}

class PlovactlReportTest : public ::testing::Test {
 protected:
  std::vector<Row> assessed() const {
    return assess(Listing{
        .ranges = ranges_,
        .leases = leases_,
        .pods = [](std::string_view uid) -> std::optional<alloc::PodPhase> {
          if (uid == kLiveUID) return alloc::PodPhase::kAlive;
          if (uid == kDoneUID) return alloc::PodPhase::kFinished;
          return std::nullopt;
        },
        .node_exists = [](std::string_view node) { return node == "n1"; },
    });
  }

  // 10.9.0.0/24 is the network of a Range that is not valid (its gateway is
  // outside): its addresses are in no valid Range.
  std::vector<v1::Range> ranges_ = {makeRange("good", "10.0.0.0/24", "10.0.0.1"),
                                    makeRange("bad", "10.9.0.0/24", "10.8.0.1")};
  std::vector<v1::Lease> leases_ = {
      lease("live", "10.0.0.2", "c-live", "n1", kLiveUID),
      lease("gone", "10.0.0.3", "c-gone", "n1", "uid-nowhere"),
      lease("done", "10.0.0.4", "c-done", "n1", kDoneUID),
      // The node that wrote the Lease is no Node, and its pod (recorded
      // without a UID) is not known either.
      lease("node", "10.0.0.5", "c-node", "n2", ""),
      // No such Node, but the pod lives on: a node that wrote a host name
      // other than its Node's.
      lease("host-name", "10.0.0.9", "c-host-name", "n2", kLiveUID),
      lease("podman", "10.0.0.6", "c-podman", "n2", "-"),
      lease("bare", "10.0.0.7", "c-bare", "n2", std::nullopt),
      lease("no-uid", "10.0.0.8", "c-no-uid", "n1", ""),
      lease("outside", "10.9.0.5", "c-outside", "n1", "uid-nowhere"),
      lease("garbled", "10.0.0.300", "c-garbled", "n1", kLiveUID),
      lease("dup-a", "10.0.0.10", "c-dup", "n1", "uid-nowhere"),
      lease("dup-b", "10.0.0.11", "c-dup", "n1", kLiveUID),
      lease("bare-out", "10.9.0.6", "c-bare-out", "n2", std::nullopt),
  };
};

TEST_F(PlovactlReportTest, JudgesEveryLeaseByTheSharedRules) {
  struct Want {
    State state;
    std::optional<alloc::LeakReason> leak;
    std::string reason;
  };
  const std::map<std::string, Want> want = {
      {"live", {State::kLive, std::nullopt, ""}},
      {"gone", {State::kLeak, alloc::LeakReason::kPodGone, "pod gone"}},
      {"done", {State::kLeak, alloc::LeakReason::kPodFinished, "pod finished"}},
      {"node", {State::kLeak, alloc::LeakReason::kNodeGone, "node deleted"}},
      {"host-name", {State::kLive, std::nullopt, ""}},
      {"podman", {State::kLive, std::nullopt, ""}},
      {"bare", {State::kLive, std::nullopt, "no provenance"}},
      // No UID to judge the pod by; its node is there.
      {"no-uid", {State::kLive, std::nullopt, ""}},
      // Informational states hide the leak from release, not from the reader.
      {"outside", {State::kOrphaned, alloc::LeakReason::kPodGone, "in no Range; pod gone"}},
      {"garbled", {State::kOrphaned, std::nullopt, "in no Range"}},
      {"dup-a",
       {State::kDuplicate, alloc::LeakReason::kPodGone, "container also holds dup-b; pod gone"}},
      {"dup-b", {State::kDuplicate, std::nullopt, "container also holds dup-a"}},
      {"bare-out", {State::kOrphaned, std::nullopt, "in no Range; no provenance"}},
  };
  const std::vector<Row> rows = assessed();
  ASSERT_EQ(rows.size(), want.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto it = want.find(row.name);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(describe(row.state), describe(it->second.state));
    EXPECT_EQ(row.leak, it->second.leak);
    EXPECT_EQ(row.reason, it->second.reason);
  }
  EXPECT_TRUE(std::ranges::is_sorted(rows, {}, &Row::name));
}

TEST_F(PlovactlReportTest, RowsCarryWhatAReleaseChecksAgain) {
  const std::vector<Row> rows = assessed();
  const auto gone = std::ranges::find(rows, std::string("gone"), &Row::name);
  ASSERT_NE(gone, rows.end());
  EXPECT_EQ(gone->uid, "gone-uid");
  EXPECT_EQ(gone->resource_version, "7");
  EXPECT_EQ(gone->podNamespace(), "ns");
  EXPECT_EQ(gone->podName(), "pod-gone");
  EXPECT_EQ(gone->pod_uid, "uid-nowhere");
  EXPECT_EQ(gone->node, "n1");

  // A saved report reads back as it was written.
  auto back = rowsFromJson(nlohmann::json::parse(toJson(rows).dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rows);
}

TEST(PlovactlReportFromJsonTest, RefusesWhatItCannotReadBack) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"name":"a"})", "a JSON list"},
      {R"([{"name":"a","state":"leaky"}])", "unknown state \"leaky\""},
      {R"([{"name":"a","state":"leak","leak":"pod lost"}])", "unknown leak \"pod lost\""},
      {R"([{"state":"leak"}])", "no name"},
  };
  for (const auto& [text, message] : cases) {
    auto rows = rowsFromJson(nlohmann::json::parse(text));
    ASSERT_FALSE(rows) << text;
    EXPECT_NE(rows.error().message().find(message), std::string::npos) << rows.error().message();
  }
}

}  // namespace
}  // namespace plova::ctl
