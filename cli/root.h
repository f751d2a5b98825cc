// The root command's own options and steps: the configuration-file step,
// the root pre-run, the signal task and graceful shutdown.
#pragma once

#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::cli {

// The configuration file extensions, in search order.
const std::vector<std::string>& supportedExtensions();

// Defines --config and --version, registers the configuration-file step and
// switches the store to automatic environment lookup.
void initRoot();

// The configuration-file step, run once per execution after parsing.
Status initConfigFile();

// The root's persistent pre-run.
Status rootPersistentPreRunE(cmd::Command& command, const cmd::Args& args);

// Body of the signal task: waits for SIGINT, SIGTERM and SIGUSR2 for the
// rest of the process. Never returns.
[[noreturn]] void handleSignals(cmd::Command& command);

// Starts handleSignals on a thread of its own. The three signals are
// blocked in the calling thread first, and so in every thread it starts.
void startSignalTask(cmd::Command& command);

// Runs the post-run hooks of `command` as the parser does after its action.
Status GracefulShutdown(cmd::Command& command);

}  // namespace plova::cli
