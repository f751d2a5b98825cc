/*
 * Decides from a Lease's provenance and the caller's lookups whether its pod or its node is gone.
 * Both rules first drop Leases that record no pod, then ask the callbacks, and return a reason
 * only when the answers support it.
 */
#include "alloc/leak.h"

#include "alloc/provenance.h"

namespace plova::alloc {
namespace {

constexpr std::string_view kAgentPrefix = "cni/plova-ipam/";

}  // namespace

std::string_view describe(LeakReason reason) {
  switch (reason) {
    case LeakReason::kPodGone:
      return "pod gone";
    case LeakReason::kPodFinished:
      return "pod finished";
    case LeakReason::kNodeGone:
      return "node deleted";
  }
  return "unknown";
}

std::optional<LeakReason> podLeak(const v1::Lease& lease, const PodLookup& pods) {
  const auto from = provenanceOf(lease);
  if (!from || !from->hasPod() || from->pod_uid.empty()) return std::nullopt;
  // Two levels of answer: an empty optional means the pod is not there, a value tells whether it
  // still runs.
  const auto phase = pods(from->pod_uid);
  if (!phase) return LeakReason::kPodGone;
  if (*phase == PodPhase::kFinished) return LeakReason::kPodFinished;
  return std::nullopt;
}

std::string_view agentNode(std::string_view agent) {
  if (!agent.starts_with(kAgentPrefix)) return {};
  // "cni/plova-ipam/node-a" gives "node-a" as a view into `agent`. The bare prefix gives an empty
  // view, which nodeLeak takes as no node.
  return agent.substr(kAgentPrefix.size());
}

std::optional<LeakReason> nodeLeak(const v1::Lease& lease,
                                   const std::function<bool(std::string_view node)>& node_exists,
                                   const PodLookup& pods) {
  const auto from = provenanceOf(lease);
  if (!from || !from->hasPod()) return std::nullopt;
  const std::string_view node = agentNode(lease.spec.agent);
  if (node.empty() || node_exists(node)) return std::nullopt;
  // An absent pod and a finished one both compare unequal to kAlive and let the leak stand.
  // Without a UID the missing node decides alone.
  if (!from->pod_uid.empty() && pods(from->pod_uid) == PodPhase::kAlive) return std::nullopt;
  return LeakReason::kNodeGone;
}

}  // namespace plova::alloc
