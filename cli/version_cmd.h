// The version command.
#pragma once

#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::cli {

void initVersion();
Status versionCmdRunE(cmd::Command& command, const cmd::Args& args);

}  // namespace plova::cli
