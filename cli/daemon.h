// The root hooks of services: they log the start and the stop of the daemon.
#pragma once

#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::cli {

Status daemonPreRunE(cmd::Command& command, const cmd::Args& args);
Status daemonPostRunE(cmd::Command& command, const cmd::Args& args);

}  // namespace plova::cli
