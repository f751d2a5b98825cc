// The floor under the plugin's start-up: one CNI command through the plugin's
// own handlers, client and transport, in a fresh process, without the
// command-line framework, configuration layering, logging set-up or the
// dispatcher. bench/run.sh runs it beside host-local as it runs the plugin;
// what the plugin takes beyond this program is what the rest costs a call.
//
//   CNI_COMMAND=ADD|DEL CNI_CONTAINERID=ID ... KUBECONFIG=PATH bench_lean_client <netconf
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/kube_client.h"
#include "cmd/plova-ipam/plugin.h"
#include "lib/cni/environment.h"
#include "lib/cni/io.h"
#include "lib/kube/kube.h"

namespace {

using namespace plova;

int die(const char* what, const std::string& message) {
  std::fprintf(stderr, "bench_lean_client: %s: %s\n", what, message.c_str());
  return 1;
}

}  // namespace

int main() {
  auto env = cni::readEnvironment(cni::processGetenv());
  if (!env) return die("environment", env.error().text());
  if (env->command != "ADD" && env->command != "DEL") {
    return die("environment", "CNI_COMMAND must be ADD or DEL");
  }
  auto in = cni::readAll(STDIN_FILENO);
  if (!in) return die("stdin", in.error().message());
  env->args.stdin_data = std::move(*in);

  // The plugin's start: the kinds registered, then the client.
  ipam::registerKindsOrAbort();
  const char* kubeconfig = std::getenv("KUBECONFIG");
  auto rest =
      kube::clientForSetting(kubeconfig ? kubeconfig : "", kube::Environment::fromProcess());
  if (!rest) return die("client", rest.error().message());
  auto client = ipam::newKubeClient(std::move(*rest), ipam::typeRegistry());
  if (!client) return die("client", client.error().message());
  ipam::setKubeClient(std::move(*client));

  const Status done = env->command == "ADD" ? ipam::cmdAdd(env->args) : ipam::cmdDel(env->args);
  if (!done) return die(env->command.c_str(), done.error().message());
  return 0;
}
