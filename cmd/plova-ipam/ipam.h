// The three CNI handlers and the ADD attempt.
#pragma once

#include "alloc/provenance.h"
#include "alloc/request.h"
#include "cmd/plova-ipam/context.h"
#include "lib/base/error.h"
#include "lib/cni/environment.h"
#include "lib/cni/plugin_error.h"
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

// What an ADD asks for, read once before its attempts: where its Lease
// comes from (the network's name, the interface, the pod that CNI_ARGS name
// with K8S_POD_NAMESPACE, K8S_POD_NAME and K8S_POD_UID) and the address it
// requests, from the first of these that names one: the runtime's "ips"
// capability, CNI_ARGS IP=, the configuration's args.cni.ips, the pod's
// annotation (alloc::kRequestAnnotation, read only when the pod is named).
// CNI_ARGS that do not parse, or carry keys an ADD does not read without
// IgnoreUnknown, fail with code 4; a pod that cannot be read with code 11;
// a malformed request is refused (refusedRequest).
struct AddAsk {
  alloc::Provenance from;
  std::optional<alloc::Request> request;
};
[[nodiscard]] Result<AddAsk> askOf(const IPAM& ipam, const kube::Context& ctx);

// A refused request's CNI error: codes from kRequestRefusedBase on, in the
// order of alloc::Refusal; the message names the reason, the details start
// with the address.
inline constexpr std::uint32_t kRequestRefusedBase = 100;
std::uint32_t refusalCode(alloc::Refusal why);
cni::PluginError refusedRequest(const alloc::Refused& refused);

// One allocation attempt over a fresh snapshot: reuses the container's Lease,
// or takes the requested address, or the lowest free one; writes the Lease
// with `ask`'s provenance and sets ipconfig. An update refused with
// "AlreadyExists" is terminal, and so is a refused request (a create of the
// requested address refused because another container holds it included).
[[nodiscard]] Status runAdd(IPAM& ipam, const kube::Context& ctx, const AddAsk& ask = {});

}  // namespace plova::ipam
