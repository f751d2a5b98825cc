// The plugin's process-wide items and its root action: the API type
// registry, the plugin's own logger, the cluster client and the CNI entry.
#pragma once

#include <memory>

#include "cmd/plova-ipam/kube_client.h"
#include "lib/base/error.h"
#include "lib/cmd/command.h"
#include "lib/cni/plugin_error.h"
#include "lib/cni/plugin_logger.h"
#include "lib/scheme/scheme.h"

namespace plova::ipam {

// The versions the plugin speaks and the one it answers in.
inline constexpr const char* kPluginName = "plova-ipam";

scheme::Scheme& typeRegistry();
const cni::PluginLogger& pluginLogger();

// Registers the Range and Lease kinds and their schema files, once, before
// the command runs; a failure is a fault of the build and aborts.
void registerKindsOrAbort();

// The client the root action built; only valid inside a CNI handler.
KubeClient& kubeClient();
void setKubeClient(std::unique_ptr<KubeClient> client);

// Builds the cluster client from the kubeconfig setting.
Result<std::unique_ptr<KubeClient>> getKube();

// The root command's action: builds the client and runs the CNI dispatcher.
Status rootCmdRunE(cmd::Command& command, const cmd::Args& args);

// Writes the error object on standard output and returns it.
cni::PluginError printError(const cni::PluginError& e);

}  // namespace plova::ipam
