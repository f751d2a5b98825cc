#include <optional>
#include <string>

#include "apis/plova/v1/lease_extra.h"
#include "cmd/plova-ipam/describe.h"
#include "cmd/plova-ipam/existing_lease.h"
#include "cmd/plova-ipam/free_ip.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "lib/cni/plugin_error.h"
#include "lib/cni/result.h"
#include "lib/kube/status_error.h"
#include "lib/meta/time.h"
#include "lib/net/ipnet.h"

namespace plova::ipam {
namespace {

constexpr const char* kAddLoopFailed = "loop attempts exhausted or timeout reached";

// A snapshot with nothing to allocate from; only a change in the cluster
// helps.
bool exhausted(const Error& err) { return err.is(kNoFreeIP) || err.is(kNoValidRanges); }

// The version the dispatcher negotiated: an absent one is "0.1.0".
std::string resultVersion(const cni::NetConf& netconf) {
  return netconf.cni_version.empty() ? "0.1.0" : netconf.cni_version;
}

}  // namespace

Status runAdd(IPAM& ipam, const kube::Context& ctx) {
  ipam.log = ipam.log.with({"cmd", "add"});
  const Snapshot snapshot = PLOVA_TRY(refresh(ipam, ctx));

  std::optional<net::IP> ip;
  std::optional<v1::Lease> lease;
  std::optional<v1::Range> range;
  auto existing =
      PLOVA_TRY(findExistingLease(ipam.args->container_id, snapshot.leases, snapshot.ranges));
  if (existing) {
    ip = existing->ip;
    lease = std::move(existing->lease);
    range = std::move(existing->range);
  } else {
    auto free = PLOVA_TRY(findFreeIP(snapshot.leases, snapshot.ranges));
    if (free) {
      ip = free->ip;
      range = std::move(free->range);
    }
  }
  ipam.log = ipam.log.with({"ip", ip ? ip->toString() : "<nil>"})
                 .with({"lease", describeLease(lease ? &*lease : nullptr)})
                 .with({"range", describeRange(range ? &*range : nullptr)});

  if (!ip) return fail(kNoFreeIP);
  if (!range) return failf("unexpectly empty range");
  auto network = net::parseCIDR(range->spec.network);
  if (!network) {
    return failf("unable to parse network CIDR {} in range {}", range->spec.network,
                 range->metadata.name);
  }

  const bool update = lease.has_value();
  v1::Lease written = update ? std::move(*lease) : v1::Lease{};
  if (!update) written.metadata.name = v1::IPtoName(*ip);
  written.spec.ip = ip->toString();
  written.spec.for_ = ipam.args->container_id;
  written.spec.last_assigned = meta::Time::now();
  written.spec.agent = ipam.agent;
  ipam.log = ipam.log.with({"lease", describeLease(&written)});

  const kube::Context write_ctx = ctx.withTimeout(ipam.limits.lease_write_timeout);
  if (update) {
    if (auto done = ipam.kube->updateLease(write_ctx, written); !done) {
      const bool terminal = kube::isAlreadyExists(done.error());
      Error err = std::move(done).error().context("unable to update lease");
      return fail(terminal ? std::move(err).terminal() : std::move(err));
    }
  } else if (auto done = ipam.kube->createLease(write_ctx, written); !done) {
    return fail(std::move(done).error().context("unable to create lease"));
  }

  auto gateway = net::parseIP(range->spec.gateway);
  if (!gateway) {
    return failf("unable to parse gateway IP {} in range {}", range->spec.gateway,
                 range->metadata.name);
  }
  ipam.ipconfig = cni::IPConfig{*ip, network->bits(), *gateway};
  return {};
}

Status cmdAdd(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "add"});

  const auto deadline = kube::Clock::now() + ipam.limits.add_timeout;
  const kube::Context ctx = kube::Context::withDeadline(deadline);
  // Conflicts and transport errors are retried until the deadline; a pool
  // that stays exhausted ends the loop early with its own error.
  const auto now = env.now ? env.now : [] { return retry::Clock::now(); };
  std::optional<retry::Clock::time_point> exhausted_since;
  auto done = retry::retry(
      ipam.limits.add_retry, deadline,
      [&]() -> Status {
        Status attempt = runAdd(ipam, ctx);
        if (attempt || !exhausted(attempt.error())) {
          exhausted_since.reset();
          return attempt;
        }
        const auto t = now();
        if (!exhausted_since) exhausted_since = t;
        if (t - *exhausted_since < ipam.limits.add_exhausted_timeout) return attempt;
        return fail(std::move(attempt).error().terminal());
      },
      env.hooks);
  if (!done) {
    const std::string& text = done.error().message();
    ipam.log.error(kAddLoopFailed, {{"error", text}});
    return fail(
        cni::PluginError{cni::kErrInternal, std::string("plova-ipam/add: ") + kAddLoopFailed, text}
            .toError());
  }

  cni::IpamResult result;
  result.ips.push_back(*ipam.ipconfig);
  result.routes.push_back(cni::Route{PLOVA_TRY(net::parseCIDR("0.0.0.0/0")), std::nullopt});
  result.dns = ipam.netconf.dns;
  ipam.log.info("success", {{"result", describeResult(result)}});

  const std::string text = PLOVA_TRY(cni::formatResult(result, resultVersion(ipam.netconf)));
  return env.out(text);
}

}  // namespace plova::ipam
