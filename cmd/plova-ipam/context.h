// The per-invocation context of the CNI handlers, the plugin's fixed time
// limits and retry settings, and the agent identity written into Leases.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/plova-ipam/kube_client.h"
#include "lib/base/error.h"
#include "lib/cni/environment.h"
#include "lib/cni/io.h"
#include "lib/cni/netconf.h"
#include "lib/cni/plugin_logger.h"
#include "lib/cni/result.h"
#include "lib/net/ip.h"
#include "lib/retry/retry.h"

namespace plova::ipam {

class ViewSource;

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds ListTimeout = 5s;
inline constexpr std::chrono::nanoseconds LeaseWriteTimeout = 5s;
inline constexpr std::chrono::nanoseconds LeaseDeleteTimeout = 5s;
inline constexpr std::chrono::nanoseconds AddTimeout = 300s;
inline constexpr int AddRetryAttempts = 1000;
inline constexpr std::chrono::nanoseconds AddRetryInitialDelay = 10ms;
inline constexpr std::chrono::nanoseconds AddRetryMaxDelay = 500ms;
// How long fresh snapshots may keep showing no free address, or no valid
// Range, before an ADD gives up. Runtimes retry a failed ADD themselves and
// may hold a host-wide lock while one runs.
inline constexpr std::chrono::nanoseconds AddExhaustedTimeout = 10s;
inline constexpr std::chrono::nanoseconds CheckTimeout = 10s;
inline constexpr std::chrono::nanoseconds DelTimeout = 10s;
inline constexpr int DelRetryAttempts = 20;
inline constexpr std::chrono::nanoseconds DelRetryInitialDelay = 100ms;
inline constexpr std::chrono::nanoseconds DelRetryMaxDelay = 500ms;
inline constexpr std::chrono::nanoseconds GCTimeout = 60s;
// A GC keeps Leases assigned this shortly before it started: the runtime's
// list of attachments in use may have been made while their ADD ran.
inline constexpr std::chrono::seconds kGCRecentLease = 60s;

// The limits one invocation runs under. The plugin always uses kLimits;
// tests pass shorter ones.
struct Limits {
  std::chrono::nanoseconds list_timeout;
  std::chrono::nanoseconds lease_write_timeout;
  std::chrono::nanoseconds lease_delete_timeout;
  std::chrono::nanoseconds add_timeout;
  retry::Settings add_retry;
  std::chrono::nanoseconds add_exhausted_timeout;
  std::chrono::nanoseconds check_timeout;
  std::chrono::nanoseconds del_timeout;
  retry::Settings del_retry;
  std::chrono::nanoseconds gc_timeout;
};

inline constexpr Limits kLimits{
    .list_timeout = ListTimeout,
    .lease_write_timeout = LeaseWriteTimeout,
    .lease_delete_timeout = LeaseDeleteTimeout,
    .add_timeout = AddTimeout,
    .add_retry = {AddRetryAttempts, AddRetryInitialDelay, AddRetryMaxDelay},
    .add_exhausted_timeout = AddExhaustedTimeout,
    .check_timeout = CheckTimeout,
    .del_timeout = DelTimeout,
    .del_retry = {DelRetryAttempts, DelRetryInitialDelay, DelRetryMaxDelay},
    .gc_timeout = GCTimeout,
};

inline constexpr std::string_view kAgentPrefix = "cni/plova-ipam/";

// "cni/plova-ipam/" and the node's name: `node_name`, else the process-wide
// one (setNodeName), else the host name (nothing after the slash when the
// host name cannot be read). The node agent writes its Node's name; a
// plugin on a host whose name differs is given the same name, so that both
// paths write one identity.
std::string agentIdentity(std::string_view node_name = "");
void setNodeName(std::string name);

// A Lease written by this node, or by nobody in particular.
bool agentMatches(std::string_view lease_agent, std::string_view identity);

// Everything outside the handlers' own logic: the process's own by
// processEnv(), stand-ins in tests.
struct Env {
  KubeClient* kube = nullptr;
  ViewSource* views = nullptr;  // null: listingSource()
  cni::PluginLogger log;
  cni::Writer out;  // standard output
  std::string agent;
  Limits limits = kLimits;
  retry::Hooks hooks;
  std::function<retry::Clock::time_point()> now;  // empty: the steady clock
};

// The process-wide client and logger, standard output and the host's agent
// identity.
Env processEnv();

// The context of one invocation; built by load, owned by its handler.
struct IPAM {
  cni::PluginLogger log;  // with containerid, ifname and netns
  std::shared_ptr<const cni::CmdArgs> args;
  cni::NetConf netconf;
  std::optional<cni::IPConfig> ipconfig;  // set by a successful ADD attempt
  // Addresses whose create the server refused as existing, earlier in this
  // ADD: never chosen again by it, whatever a later view says.
  std::vector<net::IP> refused_taken;

  KubeClient* kube = nullptr;
  ViewSource* views = nullptr;
  std::string agent;
  Limits limits = kLimits;
};

// Decodes the network configuration into a new context. Fails with the
// PluginError {6, "stdin", decoder's message}.
[[nodiscard]] Result<IPAM> load(const cni::CmdArgs& args, const Env& env);

}  // namespace plova::ipam
