// The node agent's root action: builds the index, starts its list and watch,
// and serves the node's plugins on the socket once the index is whole.
#pragma once

#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::agent {

inline constexpr const char* kAgentName = "plova-ipam-agent";
inline constexpr const char* kDefaultSocket = "/run/plova-ipam/agent.sock";
inline constexpr const char* kDefaultMetrics = "127.0.0.1:9403";

// The root command's action.
Status rootCmdRunE(cmd::Command& command, const cmd::Args& args);
// Its post-run hook: stops serving and removes the socket.
Status rootCmdPostRunE(cmd::Command& command, const cmd::Args& args);

}  // namespace plova::agent
