// plovactl: the operator's tool of the PLOVA IPAM plugin.
#include "cli/cli.h"
#include "cmd/plovactl/check.h"
#include "cmd/plovactl/pools.h"

// Hangs the subcommands on the root that cli::New returns; the tree has to be complete before
// cli::Run parses the arguments.
int main(int argc, char** argv) {
  using namespace plova;
  auto [store, root] = cli::New("tool", true, "", {}, "plovactl");
  (void)store;
  root->setUse("plovactl");
  root->setShortHelp("Operator's tool of the PLOVA IPAM plugin");
  root->setLongHelp(
      "plovactl looks at the address Leases of the PLOVA IPAM plugin as the cluster holds them: "
      "which leaked, which lie outside every Range, which share a container, and how full each "
      "Range is.");
  // Persistent, so subcommands accept it too. pools looks it up in cli::configStore() under this
  // same name, so rename both together.
  root->persistentFlags().addString("kubeconfig", "k", "", "Path to a kubeconfig");
  root->addCommand(ctl::checkCommand());
  root->addCommand(ctl::poolsCommand());
  cli::Run(argc, argv);
  return 0;
}
