// The floor under the plugin's start-up: one CNI command through the plugin's
// own handlers, client and transport, in a fresh process, without the
// command-line framework, configuration layering, logging set-up or the
// dispatcher. bench/run.sh runs it beside host-local as it runs the plugin;
// what the plugin takes beyond this program is what the rest costs a call.
//
//   CNI_COMMAND=ADD|DEL CNI_CONTAINERID=ID KUBECONFIG=PATH bench_lean_client <netconf
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apis/plova/v1/descriptors.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/kube_client.h"
#include "lib/cni/environment.h"
#include "lib/cni/io.h"
#include "lib/kube/client.h"
#include "lib/kube/environment.h"
#include "lib/kube/load_config.h"
#include "lib/scheme/scheme.h"

namespace {

using namespace plova;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int die(const char* what, const Error& e) {
  std::fprintf(stderr, "bench_lean_client: %s: %s\n", what, e.message().c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string command = env("CNI_COMMAND");
  if (command != "ADD" && command != "DEL") {
    std::fprintf(stderr, "bench_lean_client: CNI_COMMAND must be ADD or DEL\n");
    return 2;
  }
  cni::CmdArgs args{.container_id = env("CNI_CONTAINERID"),
                    .netns = env("CNI_NETNS"),
                    .if_name = env("CNI_IFNAME"),
                    .args = env("CNI_ARGS"),
                    .path = env("CNI_PATH"),
                    .netns_override = "",
                    .stdin_data = ""};
  char buf[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) args.stdin_data.append(buf, n);

  // The plugin's start: the kinds registered, then the client.
  v1::registerProtos();
  scheme::Scheme registry;
  if (auto s = v1::RegisterTypes(registry); !s) return die("register types", s.error());
  auto config = kube::configForSetting(env("KUBECONFIG"), kube::Environment::fromProcess(), {});
  if (!config) return die("configuration", config.error());
  auto rest = kube::KubeClient::fromConfig(*config);
  if (!rest) return die("client", rest.error());
  auto client = ipam::newKubeClient(std::move(*rest), registry);
  if (!client) return die("client", client.error());

  ipam::Env world;
  world.kube = client->get();
  world.out = cni::fdWriter(STDOUT_FILENO);
  world.agent = ipam::agentIdentity();
  const Status done = command == "ADD" ? ipam::cmdAdd(args, world) : ipam::cmdDel(args, world);
  if (!done) return die(command.c_str(), done.error());
  return 0;
}
