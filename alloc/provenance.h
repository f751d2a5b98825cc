// Where a Lease came from, as ADD records it beside the Lease's own fields:
// the network and interface the runtime asked for, and the pod when the
// runtime names it. What may be released without a DEL is decided from
// these; a Lease without them is never released that way.
//
// The record is a set of annotations, so that the resource's schema and
// every reader of the Lease stay as they are:
//   ipam.plova.dev/network    the network configuration's name
//   ipam.plova.dev/interface  the container's interface (CNI_IFNAME)
//   ipam.plova.dev/pod        "<namespace>/<name>" of the pod
//   ipam.plova.dev/pod-uid    the pod's UID
// The pod's two are written only when the runtime passes K8S_POD_NAMESPACE,
// K8S_POD_NAME and K8S_POD_UID in CNI_ARGS (the UID alone may be missing
// with older runtimes; the name is then written without it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apis/plova/v1/lease.h"

namespace plova::alloc {

inline constexpr std::string_view kNetworkAnnotation = "ipam.plova.dev/network";
inline constexpr std::string_view kInterfaceAnnotation = "ipam.plova.dev/interface";
inline constexpr std::string_view kPodAnnotation = "ipam.plova.dev/pod";
inline constexpr std::string_view kPodUIDAnnotation = "ipam.plova.dev/pod-uid";

struct Provenance {
  std::string network;
  std::string interface;
  std::string pod_namespace;  // empty with pod_name: no pod named
  std::string pod_name;
  std::string pod_uid;  // may be empty with a pod named

  bool hasPod() const { return !pod_namespace.empty() && !pod_name.empty(); }
  bool operator==(const Provenance&) const = default;
};

// Writes `p` into the Lease's annotations, replacing any earlier record
// (a pod that is not named leaves no pod annotations behind); the Lease's
// other annotations stay.
void recordProvenance(v1::Lease& lease, const Provenance& p);

// The Lease's record; none unless it names both the network and the
// interface. A pod annotation that is not "<namespace>/<name>" counts as
// no pod.
std::optional<Provenance> provenanceOf(const v1::Lease& lease);

}  // namespace plova::alloc
