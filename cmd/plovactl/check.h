// plovactl check: the operator's one-shot view of which Leases leaked, and
// on request their release.
#pragma once

#include <memory>

#include "lib/cmd/command.h"

namespace plova::ctl {

// The command with its flags; it reads the root's "kubeconfig" setting.
std::shared_ptr<cmd::Command> checkCommand();

}  // namespace plova::ctl
