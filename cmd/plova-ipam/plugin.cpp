#include "cmd/plova-ipam/plugin.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "apis/plova/v1/descriptors.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cli/cli.h"
#include "cmd/plova-ipam/agent_link.h"
#include "cmd/plova-ipam/alone.h"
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

// The answer when the cluster's client cannot be built: STATUS reports that
// the plugin cannot serve ADD, the others the specified "kubeconfig".
cni::PluginError kubeconfigError(std::string_view command, std::string details) {
  if (command == "STATUS") return statusUnavailable(std::move(details));
  return cni::PluginError{cni::kErrInternal, "kubeconfig", std::move(details)};
}

// A duration as the plugin's log gives it: "1.250ms".
std::string millis(std::chrono::microseconds d) {
  return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1000);
}

// A handler that hands the request to the agent at `socket` and prints its
// answer, or runs `local` when the agent cannot take it.
cni::Handler throughAgent(std::string socket, const char* command,
                          Status (*local)(const cni::CmdArgs&)) {
  return [socket = std::move(socket), command, local](const cni::CmdArgs& args) -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto answer =
        askAgent(socket, AgentRequest{command, args}, kAgentFirstByteTimeout, kAgentAnswerTimeout);
    if (answer) {
      // What the exchange cost before the agent took the request, and in
      // which version: an upgrade's mixed versions show here.
      pluginLogger().info("agent took the request", {{"containerid", args.container_id},
                                                     {"link", std::to_string(answer->link)},
                                                     {"waited", millis(answer->waited)}});
      if (!answer->log.empty()) (void)cni::fdWriter(STDERR_FILENO)(answer->log);
      if (!answer->out.empty()) PLOVA_CHECK(cni::fdWriter(STDOUT_FILENO)(answer->out));
      if (answer->error) return fail(answer->error->toError());
      return {};
    }
    pluginLogger().info("agent unavailable, working alone",
                        {{"containerid", args.container_id},
                         {"error", answer.error().message()},
                         {"waited", millis(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start))}});
    Status done;
    if (auto client = getKube(); client) {
      setKubeClient(std::move(*client));
      done = local(args);
    } else {
      done = fail(kubeconfigError(command, client.error().message()).toError());
    }
    // For the agent's metrics, once it is back.
    if (auto counted = tallyAlone(aloneTallyPath(socket), command, done.has_value()); !counted) {
      pluginLogger().warning("unable to count a call made alone",
                             {{"error", counted.error().message()}});
    }
    return done;
  };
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

void registerKindsOrAbort() {
  v1::registerProtos();
  if (auto registered = v1::RegisterTypes(typeRegistry()); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().message().c_str());
    std::abort();
  }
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
  setNodeName(cli::configStore().getString("node-name").value_or(""));

  const std::string socket = cli::configStore().getString("agent-socket").value_or("");
  if (!socket.empty()) {
    // The cluster client is built only when the agent cannot help.
    Status (*add)(const cni::CmdArgs&) = cmdAdd;
    Status (*check)(const cni::CmdArgs&) = cmdCheck;
    Status (*del)(const cni::CmdArgs&) = cmdDel;
    Status (*status)(const cni::CmdArgs&) = cmdStatus;
    Status (*gc)(const cni::CmdArgs&) = cmdGC;
    cni::Handlers handlers{
        .add = throughAgent(socket, "ADD", add),
        .check = throughAgent(socket, "CHECK", check),
        .del = throughAgent(socket, "DEL", del),
        .status = throughAgent(socket, "STATUS", status),
        .gc = throughAgent(socket, "GC", gc),
    };
    if (auto done = cni::dispatch(handlers, cni::PluginInfo{}, root.version()); !done) {
      return fail(printError(done.error()).toError());
    }
    return {};
  }

  // VERSION does no cluster work, and runtimes and installers probe a
  // plugin with it before the node has a kubeconfig.
  const char* cni_command = std::getenv("CNI_COMMAND");
  if (cni_command == nullptr || std::string_view(cni_command) != "VERSION") {
    auto client = getKube();
    if (!client) {
      const cni::PluginError e =
          kubeconfigError(cni_command ? cni_command : "", client.error().message());
      return fail(printError(e).toError());
    }
    setKubeClient(std::move(*client));
  }

  cni::Handlers handlers{
      .add = [](const cni::CmdArgs& args) { return cmdAdd(args); },
      .check = [](const cni::CmdArgs& args) { return cmdCheck(args); },
      .del = [](const cni::CmdArgs& args) { return cmdDel(args); },
      .status = [](const cni::CmdArgs& args) { return cmdStatus(args); },
      .gc = [](const cni::CmdArgs& args) { return cmdGC(args); },
  };
  if (auto done = cni::dispatch(handlers, cni::PluginInfo{}, root.version()); !done) {
    return fail(printError(done.error()).toError());
  }
  return {};
}

}  // namespace plova::ipam
