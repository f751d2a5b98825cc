#include <optional>
#include <string>

#include "cmd/plova-ipam/describe.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "cmd/plova-ipam/view.h"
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

// The error an ADD ends with when its request is refused, or when what it
// asks for cannot be read: logged, and as the caller sees it.
Error refused(const IPAM& ipam, Error err) {
  if (const auto* r = err.payload<alloc::Refused>()) err = refusedRequest(*r).toError();
  ipam.log.error("refused", {{"error", err.message()}});
  return err;
}

}  // namespace

Status runAdd(IPAM& ipam, const kube::Context& ctx, const AddAsk& ask) {
  ipam.log = ipam.log.with({"cmd", "add"});
  std::optional<alloc::AddPlan> plan;
  {
    // The view is let go before the write, which may change what it shows.
    const auto view = PLOVA_TRY(ipam.views->view(ipam, ctx, NeedRanges::kYes));
    if (ask.request) {
      plan = PLOVA_TRY(alloc::planRequested(*view, ipam.args->container_id, *ask.request));
    } else {
      plan = PLOVA_TRY(alloc::planAdd(*view, ipam.args->container_id, ipam.refused_taken));
    }
  }
  ipam.log = ipam.log.with({"ip", plan ? plan->ip.toString() : "<nil>"})
                 .with({"lease", describeLease(plan && plan->lease ? &*plan->lease : nullptr)})
                 .with({"range", describeRange(plan ? &plan->range : nullptr)});

  if (!plan) return fail(kNoFreeIP);
  const v1::Range& range = plan->range;
  auto network = net::parseCIDR(range.spec.network);
  if (!network) {
    return failf("unable to parse network CIDR {} in range {}", range.spec.network,
                 range.metadata.name);
  }

  const bool update = plan->lease.has_value();
  const v1::Lease written =
      alloc::leaseToWrite(std::move(plan->lease), plan->ip, ipam.args->container_id, ipam.agent,
                          meta::Time::now(), ask.from);
  ipam.log = ipam.log.with({"lease", describeLease(&written)});

  const kube::Context write_ctx = ctx.withTimeout(ipam.limits.lease_write_timeout);
  if (update) {
    if (auto done = ipam.kube->updateLease(write_ctx, written); !done) {
      const bool terminal = kube::isAlreadyExists(done.error());
      Error err = std::move(done).error().context("unable to update lease");
      return fail(terminal ? std::move(err).terminal() : std::move(err));
    }
  } else if (auto done = ipam.kube->createLease(write_ctx, written); !done) {
    Error err = std::move(done).error().context("unable to create lease");
    if (kube::isAlreadyExists(err)) ipam.refused_taken.push_back(plan->ip);
    // A requested address is not traded for another: whose the Lease is
    // decides at once. This container's own (from a write whose answer was
    // lost) is rewritten by the next attempt, which sees it.
    if (ask.request && kube::isAlreadyExists(err)) {
      auto stored = ipam.kube->getLease(write_ctx, written.metadata.name);
      if (stored && *stored && (*stored)->spec.for_ != ipam.args->container_id) {
        return fail(alloc::refusal(alloc::Refusal::kTaken, plan->ip.toString()));
      }
    }
    return fail(std::move(err));
  }

  auto gateway = net::parseIP(range.spec.gateway);
  if (!gateway) {
    return failf("unable to parse gateway IP {} in range {}", range.spec.gateway,
                 range.metadata.name);
  }
  ipam.ipconfig = cni::IPConfig{plan->ip, network->bits(), *gateway};
  return {};
}

Status cmdAdd(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "add"});

  const auto deadline = kube::Clock::now() + ipam.limits.add_timeout;
  const kube::Context ctx = kube::Context::withDeadline(deadline);
  auto ask = askOf(ipam, ctx);
  if (!ask) return fail(refused(ipam, std::move(ask).error()));
  if (ask->request) {
    ipam.log = ipam.log.with({"requested", ask->request->text})
                   .with({"requested_by", ask->request->source});
  }
  // Conflicts and transport errors are retried until the deadline; a pool
  // that stays exhausted ends the loop early with its own error.
  const auto now = env.now ? env.now : [] { return retry::Clock::now(); };
  std::optional<retry::Clock::time_point> exhausted_since;
  auto done = retry::retry(
      ipam.limits.add_retry, deadline,
      [&]() -> Status {
        Status attempt = runAdd(ipam, ctx, *ask);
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
  if (!done && done.error().payload<alloc::Refused>() != nullptr) {
    return fail(refused(ipam, std::move(done).error()));
  }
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
