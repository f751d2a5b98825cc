#include "cmd/plova-ipam/live_check.h"

#include "apis/plova/v1/groupversion_info.h"
#include "lib/kube/status_error.h"

namespace plova::ipam {
namespace {

const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};

std::string textAt(const nlohmann::json& object, std::string_view outer, std::string_view key) {
  if (!object.is_object()) return "";
  auto o = object.find(outer);
  if (o == object.end() || !o->is_object()) return "";
  auto v = o->find(key);
  return v != o->end() && v->is_string() ? v->get<std::string>() : "";
}

LiveVerdict leaked() { return {LiveVerdict::Outcome::kLeaked, "", Error()}; }
LiveVerdict kept(std::string why) { return {LiveVerdict::Outcome::kKept, std::move(why), Error()}; }
LiveVerdict unreadable(std::string what, const Error& e) {
  return {LiveVerdict::Outcome::kUnreadable, std::move(what), e};
}

// The pod the Lease was written for, read again: gone, replaced by another
// of the same name (a StatefulSet reuses names) or finished is a leak.
// Without a recorded UID, a pod of that name is taken for it.
LiveVerdict podCheck(kube::KubeClient& client, const kube::Context& ctx, const LeakCandidate& c) {
  const std::string pod_ref = c.pod_namespace + "/" + c.pod_name;
  auto phase = livePodPhase(client, ctx, c.pod_namespace, c.pod_name, c.pod_uid);
  if (!phase) return unreadable("pod " + pod_ref, phase.error());
  if (!*phase || **phase == alloc::PodPhase::kFinished) return leaked();
  return kept("pod " + pod_ref + " is alive");
}

}  // namespace

Result<std::optional<alloc::PodPhase>> livePodPhase(kube::KubeClient& client,
                                                    const kube::Context& ctx, const std::string& ns,
                                                    const std::string& name,
                                                    const std::string& uid) {
  auto pod = client.get(ctx, kPodKind, ns, name);
  if (!pod) {
    if (kube::isNotFound(pod.error())) return std::optional<alloc::PodPhase>();
    return fail(std::move(pod).error());
  }
  if (!uid.empty() && textAt(*pod, "metadata", "uid") != uid) {
    return std::optional<alloc::PodPhase>();
  }
  return std::optional<alloc::PodPhase>(podPhase(*pod));
}

alloc::PodPhase podPhase(const nlohmann::json& pod) {
  const std::string phase = textAt(pod, "status", "phase");
  return phase == "Succeeded" || phase == "Failed" ? alloc::PodPhase::kFinished
                                                   : alloc::PodPhase::kAlive;
}

LiveVerdict checkLeakLive(kube::KubeClient& client, const kube::Context& ctx,
                          const LeakCandidate& c) {
  auto lease = client.get(ctx, kLeaseKind, c.name);
  if (!lease) {
    if (kube::isNotFound(lease.error())) return kept(std::string(kLeaseGone));
    return unreadable("lease", lease.error());
  }
  if (textAt(*lease, "metadata", "uid") != c.uid ||
      textAt(*lease, "metadata", "resourceVersion") != c.resource_version) {
    return kept(std::string(kLeaseChanged));
  }
  if (c.pod_name.empty()) return kept("the lease records no pod");

  if (c.reason == alloc::LeakReason::kNodeGone) {
    if (c.node.empty()) return kept("the lease names no node");
    auto node = client.get(ctx, kNodeKind, c.node);
    if (node) return kept("node " + c.node + " exists");
    if (!kube::isNotFound(node.error())) return unreadable("node " + c.node, node.error());
    // The Node is gone; its pod must be too: a host name that is not the
    // Node's would otherwise pass for a deleted Node.
    return podCheck(client, ctx, c);
  }
  // By its pod: only a Lease that records the pod's UID is one.
  if (c.pod_uid.empty()) return kept("the lease records no pod UID");
  return podCheck(client, ctx, c);
}

}  // namespace plova::ipam
