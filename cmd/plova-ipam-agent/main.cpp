// plova-ipam-agent: the node agent that keeps the cluster's Ranges and
// Leases in memory and performs the plugin's CNI operations for it.
#include "cli/cli.h"
#include "cmd/plova-ipam-agent/agent.h"
#include "cmd/plova-ipam/plugin.h"

// The command is described first and run last. The flags below are only declared, each with the
// default that holds when the command line leaves it out, and the agent's work starts inside
// cli::Run, through the handlers set on root.
int main(int argc, char** argv) {
  using namespace plova;
  // A structured binding has to name both parts, so store is cast to void and only root is used.
  // The two ipam calls that follow discard their results and are made for their effects alone.
  auto [store, root] = cli::New("service", true, "", {}, "plova-ipam-agent");
  (void)store;
  (void)ipam::typeRegistry();
  (void)ipam::pluginLogger();

  root->setUse(agent::kAgentName);
  root->setShortHelp("Node agent of the PLOVA IPAM plugin");
  root->setLongHelp(
      "plova-ipam-agent keeps the cluster's Ranges and Leases in memory (list, then watch) and "
      "performs ADD, CHECK and DEL for the plova-ipam plugins of its node over a Unix socket, "
      "with the plugin's own rules and writes.");
  root->persistentFlags().addString("kubeconfig", "k", "", "Path to a kubeconfig");
  root->persistentFlags().addString("agent-socket", "", agent::kDefaultSocket,
                                    "Unix socket the node's plugins ask on");
  root->persistentFlags().addString(
      "metrics-address", "", agent::kDefaultMetrics,
      "Listen address (host:port) of the Prometheus metrics page, /metrics (empty: none)");
  root->persistentFlags().addString("node-name", "", "",
                                    "Node name in the agent identity (empty: the host name)");
  root->persistentFlags().addInt("agent-writers", "", 4, "Connections used for writes");
  root->persistentFlags().addInt("relist-interval", "", 600,
                                 "Seconds between fresh lists that check the index (0: never)");
  // With the default 60 seconds between scans, a grace of 900 seconds means that a Lease is seen
  // as a candidate by about 15 scans before it may be released.
  root->persistentFlags().addInt(
      "reclaim-grace", "", 900,
      "Seconds a Lease must stay a leak candidate before it is released (0: never release)");
  root->persistentFlags().addInt("reclaim-interval", "", 60,
                                 "Seconds between the reclaimer's scans");
  root->persistentFlags().addString(
      "leader-election-namespace", "", "plova-system",
      "Namespace of the coordination Lease that elects the agent acting for deleted Nodes");
  root->persistentFlags().addInt(
      "range-status-interval", "", 30,
      "Seconds between the elected agent's writes of each Range's size, used and free counts "
      "into its status, for kubectl get ranges (0: never; needs the reclaimer's election, "
      "reclaim-grace > 0)");
  root->setRunE(agent::rootCmdRunE);
  root->setPersistentPostRunE(agent::rootCmdPostRunE);

  // The kinds have to be registered before cli::Run, because the handlers that work with Ranges
  // and Leases run inside that call.
  ipam::registerKindsOrAbort();
  cli::Run(argc, argv);
  return 0;
}
