// The three CNI handlers.
#pragma once

#include "lib/base/error.h"
#include "lib/cni/environment.h"

namespace plova::ipam {

Status cmdAdd(const cni::CmdArgs& args);
Status cmdCheck(const cni::CmdArgs& args);
Status cmdDel(const cni::CmdArgs& args);

}  // namespace plova::ipam
