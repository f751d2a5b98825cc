/*
 * Each handler called with arguments alone forwards to its overload with processEnv() as the
 * outside world, so both forms run the same code.
 */
#include "cmd/plova-ipam/ipam.h"

namespace plova::ipam {

Status cmdAdd(const cni::CmdArgs& args) { return cmdAdd(args, processEnv()); }
Status cmdCheck(const cni::CmdArgs& args) { return cmdCheck(args, processEnv()); }
Status cmdDel(const cni::CmdArgs& args) { return cmdDel(args, processEnv()); }
Status cmdStatus(const cni::CmdArgs& args) { return cmdStatus(args, processEnv()); }
Status cmdGC(const cni::CmdArgs& args) { return cmdGC(args, processEnv()); }

}  // namespace plova::ipam
