// The three CNI handlers and the ADD attempt.
#pragma once

#include "alloc/provenance.h"
#include "cmd/plova-ipam/context.h"
#include "lib/base/error.h"
#include "lib/cni/environment.h"
#include "lib/kube/context.h"

namespace plova::ipam {

inline constexpr ErrorValue kNoFreeIP{"unable to find free IP"};

// The handlers the dispatcher calls, over processEnv().
Status cmdAdd(const cni::CmdArgs& args);
Status cmdCheck(const cni::CmdArgs& args);
Status cmdDel(const cni::CmdArgs& args);
Status cmdStatus(const cni::CmdArgs& args);
Status cmdGC(const cni::CmdArgs& args);

// The same over a given outside world.
Status cmdAdd(const cni::CmdArgs& args, const Env& env);
Status cmdCheck(const cni::CmdArgs& args, const Env& env);
Status cmdDel(const cni::CmdArgs& args, const Env& env);
// Whether an ADD could be served now: the cluster answers and at least one
// Range is valid; otherwise code 50 (kErrNotAvailable). Alone, the plugin
// lists the Ranges only; the agent answers from its index.
Status cmdStatus(const cni::CmdArgs& args, const Env& env);

// Releases the Leases this node wrote for the network whose container and
// interface are not among the configuration's "cni.dev/valid-attachments"
// (alloc::staleLeases); nothing when the key is absent. A list that is not
// one fails with code 6.
Status cmdGC(const cni::CmdArgs& args, const Env& env);

// STATUS's answer when the cluster's client cannot be built.
cni::PluginError statusUnavailable(std::string details);

// What the ADD records of where its Lease came from: the network's name, the
// interface, and the pod that CNI_ARGS name (K8S_POD_NAMESPACE, K8S_POD_NAME,
// K8S_POD_UID).
alloc::Provenance provenanceOf(const IPAM& ipam);

// One allocation attempt over a fresh snapshot: reuses the container's Lease
// or takes the lowest free address, writes the Lease and sets ipconfig.
// An update refused with "AlreadyExists" is terminal.
[[nodiscard]] Status runAdd(IPAM& ipam, const kube::Context& ctx);

}  // namespace plova::ipam
