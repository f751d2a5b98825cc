#include "cmd/plova-ipam/ipam.h"

namespace plova::ipam {

// Replaced by the allocation logic as it lands.
Status cmdAdd(const cni::CmdArgs&) { return failf("ADD is not implemented yet"); }
Status cmdCheck(const cni::CmdArgs&) { return failf("CHECK is not implemented yet"); }
Status cmdDel(const cni::CmdArgs&) { return failf("DEL is not implemented yet"); }

}  // namespace plova::ipam
