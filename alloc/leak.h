// What counts as a leaked Lease: its container is gone without a DEL.
// Unknown means alive: a Lease is a leak only on positive evidence that its
// pod or its node is gone, and the evidence is read again from the live
// cluster before anything is released (not here: these rules do no I/O).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apis/plova/v1/lease.h"

namespace plova::alloc {

enum class LeakReason {
  kPodGone,      // no pod of the recorded UID on the node
  kPodFinished,  // the pod ended (Succeeded or Failed)
  kNodeGone,     // the Node that wrote the Lease was deleted
};

std::string_view describe(LeakReason reason);

// A pod as the rules need it; none when the cluster holds no pod of the UID.
enum class PodPhase { kAlive, kFinished };
using PodLookup = std::function<std::optional<PodPhase>(std::string_view uid)>;

// Whether a Lease of this node is a leak by its pod: it records a pod by
// UID (a Lease without provenance, without a pod or without the pod's UID
// never is), and `pods` (this node's pods) holds no such pod or holds it
// finished.
std::optional<LeakReason> podLeak(const v1::Lease& lease, const PodLookup& pods);

// The node name in a Lease's Agent ("cni/plova-ipam/<node>"); empty when
// the Agent has another form or names nothing.
std::string_view agentNode(std::string_view agent);

// Whether a Lease is a leak by its node: it was written for a pod (a host
// that is not a Kubernetes node, such as podman's, records none) by a node
// that `node_exists` says is no longer a Node (matched by the node name the
// Agent carries), and `pods` knows no such pod alive. The pod counts too
// because a host's name is not always its Node's: a node that wrote its
// host name would otherwise look deleted while its pods run. The pods of a
// deleted Node are removed by the cluster; `pods` may know only some pods,
// and a caller that releases reads the pod again.
std::optional<LeakReason> nodeLeak(const v1::Lease& lease,
                                   const std::function<bool(std::string_view node)>& node_exists,
                                   const PodLookup& pods);

}  // namespace plova::alloc
