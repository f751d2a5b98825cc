#include "cmd/plovactl/release.h"

#include "cmd/plovactl/listing.h"

#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam-agent/follow.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "lib/kube/status_error.h"

namespace plova::ctl {
namespace {

constexpr std::string_view kChanged = "lease changed since the report";
constexpr std::string_view kGone = "lease gone";

struct Verdict {
  Action action = Action::kNone;  // kNone: nothing stands in the way
  std::string why{};
};

Verdict kept(std::string why) { return {Action::kKept, std::move(why)}; }
Verdict failed(std::string_view what, const Error& e) {
  return {Action::kFailed, "unable to read " + std::string(what) + ": " + e.message()};
}

// Whether the Lease is stored as reported.
Verdict sameLease(kube::KubeClient& client, const kube::Context& ctx, const Row& row) {
  auto lease = client.get(ctx, kLeaseKind, row.name);
  if (!lease) {
    if (kube::isNotFound(lease.error())) return kept(std::string(kGone));
    return failed("lease", lease.error());
  }
  if (agent::textAt(*lease, "metadata", "uid") != row.uid ||
      agent::textAt(*lease, "metadata", "resourceVersion") != row.resource_version) {
    return kept(std::string(kChanged));
  }
  return {};
}

// Whether the live cluster still shows what made the Lease a leak.
Verdict stillLeaked(kube::KubeClient& client, const kube::Context& ctx, const Row& row) {
  if (*row.leak == alloc::LeakReason::kNodeGone) {
    if (row.node.empty()) return kept("the lease names no node");
    auto node = client.get(ctx, agent::kNodeKind, row.node);
    if (node) return kept("node " + row.node + " exists");
    if (!kube::isNotFound(node.error())) return failed("node " + row.node, node.error());
    // The Node is gone; its pod must be too: a host name that is not the
    // Node's would otherwise pass for a deleted Node.
    if (row.podName().empty()) return kept("the lease records no pod");
    auto pod = client.get(ctx, agent::kPodKind, row.podNamespace(), row.podName());
    if (!pod) {
      if (kube::isNotFound(pod.error())) return {};
      return failed("pod " + row.pod, pod.error());
    }
    if (!row.pod_uid.empty() && agent::textAt(*pod, "metadata", "uid") != row.pod_uid) return {};
    if (agent::podPhase(*pod) == alloc::PodPhase::kFinished) return {};
    return kept("pod " + row.pod + " is alive");
  }
  if (row.podName().empty() || row.pod_uid.empty()) return kept("the lease records no pod");
  auto pod = client.get(ctx, agent::kPodKind, row.podNamespace(), row.podName());
  if (!pod) {
    if (kube::isNotFound(pod.error())) return {};
    return failed("pod " + row.pod, pod.error());
  }
  // A pod of the same name and another UID is another pod (a StatefulSet
  // reuses names): the recorded one is gone.
  if (agent::textAt(*pod, "metadata", "uid") != row.pod_uid) return {};
  if (agent::podPhase(*pod) == alloc::PodPhase::kFinished) return {};
  return kept("pod " + row.pod + " is alive");
}

Verdict remove(kube::KubeClient& client, const kube::Context& ctx, const Row& row) {
  auto removed =
      client.remove(ctx, kLeaseKind, row.name,
                    kube::Preconditions{.uid = row.uid, .resource_version = row.resource_version});
  if (removed) return {Action::kReleased, std::string(alloc::describe(*row.leak))};
  if (kube::isNotFound(removed.error())) return kept(std::string(kGone));
  if (kube::isConflict(removed.error())) return kept(std::string(kChanged));
  return {Action::kFailed, "unable to delete: " + removed.error().message()};
}

Verdict check(kube::KubeClient& client, const Row& row, std::chrono::seconds timeout) {
  if (row.state != State::kLeak || !row.leak) return kept("not a leak");
  // Without both, the delete would not be bound to the reported version.
  if (row.uid.empty() || row.resource_version.empty()) {
    return {Action::kFailed, "the report gives no uid and resourceVersion"};
  }
  const auto ctx = kube::Context::background().withTimeout(timeout);
  if (Verdict v = sameLease(client, ctx, row); v.action != Action::kNone) return v;
  if (Verdict v = stillLeaked(client, ctx, row); v.action != Action::kNone) return v;
  return remove(client, ctx, row);
}

}  // namespace

void release(kube::KubeClient& client, Row& row, std::chrono::seconds timeout) {
  Verdict v = check(client, row, timeout);
  row.action = v.action;
  row.action_reason = std::move(v.why);
}

}  // namespace plova::ctl
