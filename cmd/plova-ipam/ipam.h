// The three CNI handlers and the ADD attempt.
#pragma once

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

// The same over a given outside world.
Status cmdAdd(const cni::CmdArgs& args, const Env& env);
Status cmdCheck(const cni::CmdArgs& args, const Env& env);
Status cmdDel(const cni::CmdArgs& args, const Env& env);

// One allocation attempt over a fresh snapshot: reuses the container's Lease
// or takes the lowest free address, writes the Lease and sets ipconfig.
// An update refused with "AlreadyExists" is terminal.
[[nodiscard]] Status runAdd(IPAM& ipam, const kube::Context& ctx);

}  // namespace plova::ipam
