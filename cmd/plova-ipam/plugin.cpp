#include "cmd/plova-ipam/plugin.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "cli/cli.h"
#include "cmd/plova-ipam/ipam.h"
#include "lib/cni/dispatcher.h"
#include "lib/cni/io.h"
#include "lib/kube/kube.h"

namespace plova::ipam {
namespace {

// The process that started us, read before anything else runs.
const pid_t kCaller = ::getppid();

// A runtime kills the main plugin at its deadline and not the IPAM plugin it
// started; an orphaned ADD that went on would take an address for a sandbox
// that no longer exists. Linux signals us when the caller's thread that
// started us ends; the callers that matter start plugins from threads that
// live as long as they do. SIGTERM takes the usual graceful way out.
void endWithCaller() {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != kCaller) {
    ::kill(::getpid(), SIGTERM);  // gone before we asked
  }
}

std::unique_ptr<KubeClient>& clientSlot() {
  static std::unique_ptr<KubeClient> client;
  return client;
}

}  // namespace

scheme::Scheme& typeRegistry() {
  static scheme::Scheme registry;
  return registry;
}

const cni::PluginLogger& pluginLogger() {
  static const cni::PluginLogger logger;
  return logger;
}

KubeClient& kubeClient() { return *clientSlot(); }

void setKubeClient(std::unique_ptr<KubeClient> client) { clientSlot() = std::move(client); }

Result<std::unique_ptr<KubeClient>> getKube() {
  const std::string setting = cli::configStore().getString("kubeconfig").value_or("");
  if (::setenv("KUBECONFIG", setting.c_str(), 1) != 0) {
    return fail(errnoError("setenv", "KUBECONFIG", errno).context("unable to set kubeconfig env"));
  }
  auto client = PLOVA_TRY(kube::clientForSetting(setting, kube::Environment::fromProcess()));
  return newKubeClient(std::move(client), typeRegistry());
}

cni::PluginError printError(const cni::PluginError& e) {
  return cni::printError(e, cni::fdWriter(STDOUT_FILENO), pluginLogger());
}

Status rootCmdRunE(cmd::Command& command, const cmd::Args& /*args*/) {
  endWithCaller();
  cmd::Command& root = command.root();
  pluginLogger().info("running " + root.use(), {{"version", root.version()}});

  auto client = getKube();
  if (!client) {
    cni::PluginError e{cni::kErrInternal, "kubeconfig", client.error().message()};
    return fail(printError(e).toError());
  }
  setKubeClient(std::move(*client));

  cni::Handlers handlers{
      .add = [](const cni::CmdArgs& args) { return cmdAdd(args); },
      .check = [](const cni::CmdArgs& args) { return cmdCheck(args); },
      .del = [](const cni::CmdArgs& args) { return cmdDel(args); },
  };
  if (auto done = cni::dispatch(handlers, cni::PluginInfo{}, root.version()); !done) {
    return fail(printError(done.error()).toError());
  }
  return {};
}

}  // namespace plova::ipam
