// The check before a leaked Lease is released, shared by the node agent's
// reclaimer and plovactl: the Lease and the evidence that made it a leak
// (its pod gone or finished, its Node deleted) read again from the live
// cluster, so that the delete that follows, bound to the Lease's uid and
// resourceVersion, removes only what is still a leak.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "alloc/leak.h"
#include "lib/kube/client.h"
#include "lib/kube/context.h"

namespace plova::ipam {

inline const kube::GroupVersionKind kPodKind{"", "v1", "Pod"};
inline const kube::GroupVersionKind kNodeKind{"", "v1", "Node"};

// A pod's phase as the leak rules read it: Succeeded and Failed are
// finished, anything else (Pending, Running, Unknown, none) is alive.
alloc::PodPhase podPhase(const nlohmann::json& pod);

// The pod `ns`/`name` as the live cluster has it: its phase, or none when
// it is gone (not found, or, with `uid` given, a pod of that name with
// another UID: a StatefulSet reuses names).
Result<std::optional<alloc::PodPhase>> livePodPhase(kube::KubeClient& client,
                                                    const kube::Context& ctx, const std::string& ns,
                                                    const std::string& name,
                                                    const std::string& uid);

// A leak candidate as it was found.
struct LeakCandidate {
  std::string name;  // the Lease's
  std::string uid;
  std::string resource_version;
  alloc::LeakReason reason = alloc::LeakReason::kPodGone;
  std::string node;  // the node its Agent names
  // Its pod, from its provenance; empty when it records none.
  std::string pod_namespace;
  std::string pod_name;
  std::string pod_uid;
};

struct LiveVerdict {
  enum class Outcome {
    kLeaked,      // still a leak, as found: it may be released
    kKept,        // changed, gone, or its pod or Node is alive
    kUnreadable,  // something could not be read; nothing is decided
  };
  Outcome outcome = Outcome::kUnreadable;
  // kKept: what stands in the way; kUnreadable: what could not be read
  // ("lease", "node NAME", "pod NS/NAME").
  std::string why;
  Error error;  // kUnreadable: the read's
};

inline constexpr std::string_view kLeaseGone = "lease gone";
inline constexpr std::string_view kLeaseChanged = "lease changed since it was found";

LiveVerdict checkLeakLive(kube::KubeClient& client, const kube::Context& ctx,
                          const LeakCandidate& candidate);

}  // namespace plova::ipam
