// plova-ipam: the CNI IPAM plugin's entry point.
#include "cli/cli.h"
#include "cmd/plova-ipam/plugin.h"
#include "lib/cmd/args.h"

namespace {

// By the rule in this text, the flag agent-socket is set through AGENT_SOCKET.
constexpr const char* kLongHelp =
    "plova-ipam is a CNI IPAM plugin for PLOVA\n"
    "\n"
    "Command-line flags have precedence over environment variables, which have precedence over "
    "configuration file settings, those in turn have precedence over defaults. Environment "
    "variables are the uppercase letters of the longopts names, where dots (.) and dashes (-) are "
    "replaced with underscores (_). Settings in the configuration file match the longopts names, "
    "where dots (.) represent a subtree. E.g.:\n"
    "  --log.level > LOG_LEVEL > {\"log\": {\"level\": ...}} > (default)";

}  // namespace

int main(int argc, char** argv) {
  using namespace plova;
  auto [store, root] = cli::New("tool", true, "", {}, "cni-plova-ipam");
  (void)store;
  (void)ipam::typeRegistry();
  (void)ipam::pluginLogger();

  root->setUse(ipam::kPluginName);
  root->setShortHelp("CNI IPAM plugin for PLOVA");
  root->setLongHelp(kLongHelp);
  // One positional argument at most; none is accepted too.
  root->setArgs(cmd::maximumNArgs(1));
  root->persistentFlags().addString("kubeconfig", "k", "", "Path to a kubeconfig");
  root->persistentFlags().addString("agent-socket", "", "",
                                    "Unix socket of the node agent (empty: work alone)");
  // This name can end up as the node of a leak candidate. If a host name differs from its Node's
  // name, the Node lookup in checkLeakLive gives NotFound although the host is running, which is
  // why that check reads the pod as well.
  root->persistentFlags().addString(
      "node-name", "", "", "Node name in the agent identity written into Leases (empty: the host name)");
  root->setRunE(ipam::rootCmdRunE);

  // Comes before cli::Run, which is what starts the command, so the kinds are in place when
  // rootCmdRunE runs.
  ipam::registerKindsOrAbort();
  cli::Run(argc, argv);
  return 0;
}
