/*
 * Runs checkLeakLive against an in-process HTTP server that answers like the Kubernetes API, with
 * a fresh server and client for each table row. A row gives the objects the server holds, an
 * optional edit of the leak candidate, and the outcome and reason wanted. The candidate starts the
 * same in each row apart from its leak reason, so a row mostly differs from the next in the state
 * of the cluster. Reads go through a KubeClient, so absent and failing objects reach the check as
 * errors of that client.
 */
#include "cmd/plova-ipam/live_check.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/kube/test_server.h"

namespace plova::ipam {
namespace {

using nlohmann::json;
using Outcome = LiveVerdict::Outcome;

constexpr const char* kLeasePath = "/apis/ipam.plova.dev/v1/leases/";
constexpr const char* kNodePath = "/api/v1/nodes/";
// The namespace must match pod_namespace in candidate(); otherwise the pod lookups end in NotFound
// and the rows with a live pod come out as leaks.
constexpr const char* kPodPath = "/api/v1/namespaces/web/pods/";

// The code goes out both as the HTTP status and in a Kubernetes Status body, because checkLeakLive
// has to tell NotFound, which is evidence, from other errors, which decide nothing.
kube::testing::Reply status(int code, const std::string& reason) {
  return kube::testing::jsonReply(
      code,
      json{{"kind", "Status"}, {"reason", reason}, {"message", reason}, {"code", code}}.dump());
}

// Objects by path; a path absent is NotFound, one mapped to null fails.
class Cluster {
 public:
  explicit Cluster(std::map<std::string, json> objects)
      : objects_(std::move(objects)), server_([this](const kube::testing::SeenRequest& r) {
          // Discovery answers, given ahead of the object lookup, which would return 404 for these
          // paths. They tie a kind to its path segment and scope: Pod to "pods" under a namespace,
          // Node and Lease to paths without one.
          if (r.path == "/api/v1") {
            return kube::testing::jsonReply(
                200, R"({"resources":[{"name":"pods","kind":"Pod","namespaced":true},)"
                     R"({"name":"nodes","kind":"Node","namespaced":false}]})");
          }
          if (r.path == "/apis/ipam.plova.dev/v1") {
            return kube::testing::jsonReply(
                200, R"({"resources":[{"name":"leases","kind":"Lease","namespaced":false}]})");
          }
          auto it = objects_.find(r.path);
          if (it == objects_.end()) return status(404, "NotFound");
          if (it->second.is_null()) return status(500, "InternalError");
          return kube::testing::jsonReply(200, it->second.dump());
        }) {}

  // May return null after recording a failure, so the caller checks before use. The error text is
  // evaluated only when the expectation fails, so error() is not called on a good result.
  std::unique_ptr<kube::KubeClient> client() {
    kube::RestConfig rc;
    rc.host = server_.url();
    auto c = kube::KubeClient::fromConfig(rc);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

 private:
  // Declared before server_, whose handler reads it: the map exists before the server starts and
  // outlives it on destruction.
  std::map<std::string, json> objects_;
  kube::testing::TestServer server_;
};

// An empty version or phase is left out of the object instead of being written as "", so
// object("n") carries a uid and nothing else.
json object(const std::string& uid, const std::string& version = "",
            const std::string& phase = "") {
  json o = {{"metadata", {{"uid", uid}}}};
  if (!version.empty()) o["metadata"]["resourceVersion"] = version;
  if (!phase.empty()) o["status"]["phase"] = phase;
  return o;
}

// Agrees with the lease served in most rows: name l1, uid lease-uid, resourceVersion 7. "gone" is
// merely a node name; the row "node exists" serves a Node called that.
LeakCandidate candidate(alloc::LeakReason reason) {
  return LeakCandidate{.name = "l1",
                       .uid = "lease-uid",
                       .resource_version = "7",
                       .reason = reason,
                       .node = "gone",
                       .pod_namespace = "web",
                       .pod_name = "p",
                       .pod_uid = "pod-uid"};
}

// The reclaimer and plovactl release only what this calls a leak.
TEST(LiveCheckTest, ReleasesOnlyWhatTheLiveClusterStillShowsLeaked) {
  const json lease = object("lease-uid", "7");
  const auto pod = alloc::LeakReason::kPodGone;
  const auto node = alloc::LeakReason::kNodeGone;
  // The rows "lease rewritten" (version 8, same uid) and "lease recreated" (new uid, version 7)
  // each break one half of the identity check alone. "no pod UID recorded" serves no pod, so
  // without the UID rule the lookup would find nothing and the verdict would be kLeaked.
  const struct {
    const char* name;
    alloc::LeakReason reason;
    std::map<std::string, json> objects;
    std::function<void(LeakCandidate&)> change;
    Outcome want;
    std::string why;
  } cases[] = {
      {"pod gone", pod, {{kLeasePath + std::string("l1"), lease}}, {}, Outcome::kLeaked, ""},
      {"pod finished",
       pod,
       {{kLeasePath + std::string("l1"), lease},
        {kPodPath + std::string("p"), object("pod-uid", "", "Succeeded")}},
       {},
       Outcome::kLeaked,
       ""},
      {"another pod of the name",
       pod,
       {{kLeasePath + std::string("l1"), lease},
        {kPodPath + std::string("p"), object("other", "", "Running")}},
       {},
       Outcome::kLeaked,
       ""},
      {"pod alive",
       pod,
       {{kLeasePath + std::string("l1"), lease},
        {kPodPath + std::string("p"), object("pod-uid", "", "Running")}},
       {},
       Outcome::kKept,
       "pod web/p is alive"},
      {"lease gone", pod, {}, {}, Outcome::kKept, std::string(kLeaseGone)},
      {"lease rewritten",
       pod,
       {{kLeasePath + std::string("l1"), object("lease-uid", "8")}},
       {},
       Outcome::kKept,
       std::string(kLeaseChanged)},
      {"lease recreated",
       pod,
       {{kLeasePath + std::string("l1"), object("new-uid", "7")}},
       {},
       Outcome::kKept,
       std::string(kLeaseChanged)},
      {"no pod UID recorded",
       pod,
       {{kLeasePath + std::string("l1"), lease}},
       [](LeakCandidate& c) { c.pod_uid.clear(); },
       Outcome::kKept,
       "the lease records no pod UID"},
      {"node and pod gone",
       node,
       {{kLeasePath + std::string("l1"), lease}},
       {},
       Outcome::kLeaked,
       ""},
      {"node exists",
       node,
       {{kLeasePath + std::string("l1"), lease}, {kNodePath + std::string("gone"), object("n")}},
       {},
       Outcome::kKept,
       "node gone exists"},
      // A host whose name is not its Node's: its pods run.
      {"node gone, pod alive",
       node,
       {{kLeasePath + std::string("l1"), lease},
        {kPodPath + std::string("p"), object("pod-uid", "", "Running")}},
       {},
       Outcome::kKept,
       "pod web/p is alive"},
      {"node gone, no pod recorded",
       node,
       {{kLeasePath + std::string("l1"), lease}},
       [](LeakCandidate& c) { c.pod_name.clear(); },
       Outcome::kKept,
       "the lease records no pod"},
      {"lease unreadable",
       pod,
       {{kLeasePath + std::string("l1"), json()}},
       {},
       Outcome::kUnreadable,
       "lease"},
      {"node unreadable",
       node,
       {{kLeasePath + std::string("l1"), lease}, {kNodePath + std::string("gone"), json()}},
       {},
       Outcome::kUnreadable,
       "node gone"},
      {"pod unreadable",
       pod,
       {{kLeasePath + std::string("l1"), lease}, {kPodPath + std::string("p"), json()}},
       {},
       Outcome::kUnreadable,
       "pod web/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster(c.objects);
    auto client = cluster.client();
    // A null client ends the whole test here, so the rows after it do not run.
    ASSERT_NE(client, nullptr);
    LeakCandidate leak = candidate(c.reason);
    // An empty std::function would throw if called; rows with {} leave the candidate as built.
    if (c.change) c.change(leak);
    // One deadline covers all the reads of a call, up to three objects: lease, node, pod.
    const LiveVerdict v = checkLeakLive(
        *client, kube::Context::background().withTimeout(std::chrono::seconds(5)), leak);
    EXPECT_EQ(v.outcome, c.want);
    // Many rows share kKept, so the exact text shows which rule stopped the release.
    EXPECT_EQ(v.why, c.why);
    if (c.want == Outcome::kUnreadable) {
      EXPECT_FALSE(v.error.message().empty());
    }
  }
}

}  // namespace
}  // namespace plova::ipam
