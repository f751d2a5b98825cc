/*
 * Builds what the CNI handlers start from: processEnv gathers the process-wide client, logger,
 * output and identity into an Env, and load turns one invocation's arguments plus that Env into an
 * IPAM. The node name set through setNodeName is process-wide state that agentIdentity falls back
 * on, so it has to be set before processEnv copies the identity into Env.agent. Handlers later
 * compare that identity with a Lease's agent through agentMatches.
 */
#include "cmd/plova-ipam/context.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <climits>

#include "cmd/plova-ipam/plugin.h"
#include "cmd/plova-ipam/view.h"

namespace plova::ipam {
namespace {

std::string describeArgs(const cni::CmdArgs& a) {
  return fmt::format(
      "{{ContainerID:{} Netns:{} IfName:{} Args:{} Path:{} NetnsOverride:{} StdinData:{}}}",
      a.container_id, a.netns, a.if_name, a.args, a.path, a.netns_override, a.stdin_data);
}

std::string describeNetConf(const cni::NetConf& n) {
  return fmt::format(
      "{{CNIVersion:{} Name:{} Type:{} Capabilities:{} IPAM:{{Type:{}}} DNS:{{Nameservers:[{}] "
      "Domain:{} Search:[{}] Options:[{}]}}}}",
      n.cni_version, n.name, n.type, n.capabilities, n.ipam.type, fmt::join(n.dns.nameservers, " "),
      n.dns.domain, fmt::join(n.dns.search, " "), fmt::join(n.dns.options, " "));
}

std::string& nodeNameSlot() {
  static std::string name;
  return name;
}

}  // namespace

void setNodeName(std::string name) { nodeNameSlot() = std::move(name); }

std::string agentIdentity(std::string_view node_name) {
  if (node_name.empty()) node_name = nodeNameSlot();
  if (!node_name.empty()) return std::string(kAgentPrefix) + std::string(node_name);
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and the call is told one byte less, so the text stays terminated even
  // where a long host name is cut off.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(kAgentPrefix) + host;
}

bool agentMatches(std::string_view lease_agent, std::string_view identity) {
  // The whole text is compared, so "cni/plova-ipam/node-a" does not match
  // "cni/plova-ipam/node-a2".
  return lease_agent.empty() || lease_agent == identity;
}

Env processEnv() {
  return Env{.kube = &kubeClient(),
             .views = nullptr,
             .log = pluginLogger(),
             .out = cni::fdWriter(STDOUT_FILENO),
             .agent = agentIdentity(),
             .limits = kLimits,
             .hooks = {},
             .now = {}};
}

Result<IPAM> load(const cni::CmdArgs& args, const Env& env) {
  // The logger gets its fields before decoding, so a decoding failure is logged with the container
  // it belongs to.
  cni::PluginLogger log = env.log.with({"containerid", args.container_id})
                              .with({"ifname", args.if_name})
                              .with({"netns", args.netns});
  log.debug("load", {{"args", describeArgs(args)}, {"stdin", args.stdin_data}});

  auto netconf = cni::decodeNetConf(args.stdin_data);
  if (!netconf) {
    const std::string& msg = netconf.error().message();
    log.error("decoding stdin", {{"error", msg}});
    return fail(cni::PluginError{cni::kErrDecodingFailure, "stdin", msg}.toError());
  }
  log.debug("load", {{"netconf", describeNetConf(*netconf)}});

  return IPAM{.log = std::move(log),
              .args = std::make_shared<const cni::CmdArgs>(args),
              .netconf = std::move(*netconf),
              .ipconfig = std::nullopt,
              .refused_taken = {},
              .kube = env.kube,
              .views = env.views ? env.views : &listingSource(),
              .agent = env.agent,
              .limits = env.limits};
}

}  // namespace plova::ipam
