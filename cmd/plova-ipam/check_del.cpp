#include <string>

#include "cmd/plova-ipam/describe.h"
#include "cmd/plova-ipam/existing_lease.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "lib/cni/plugin_error.h"
#include "lib/kube/status_error.h"

namespace plova::ipam {
namespace {

Error pluginError(std::string msg, std::string details) {
  return cni::PluginError{cni::kErrInternal, std::move(msg), std::move(details)}.toError();
}

// The container's Lease in one snapshot, with "lease" added to the logger;
// lookup failures become "plova-ipam/<op>: unable to check for lease".
Result<std::optional<ExistingLease>> lookup(IPAM& ipam, const kube::Context& ctx,
                                            std::string_view op) {
  const Snapshot snapshot = PLOVA_TRY(refresh(ipam, ctx));
  auto found = findExistingLease(ipam.args->container_id, snapshot.leases, snapshot.ranges);
  if (!found) {
    const std::string& text = found.error().message();
    ipam.log.error("unable to check for lease", {{"error", text}});
    return fail(pluginError(fmt::format("plova-ipam/{}: unable to check for lease", op), text));
  }
  ipam.log = ipam.log.with({"lease", describeLease(*found ? &(*found)->lease : nullptr)});
  return std::move(*found);
}

}  // namespace

Status cmdCheck(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "check"});
  const auto ctx = kube::Context::withDeadline(kube::Clock::now() + ipam.limits.check_timeout);

  auto found = PLOVA_TRY(lookup(ipam, ctx, "check"));
  if (!found) {
    ipam.log.error("unable to find lease");
    return fail(pluginError("plova-ipam/check: unable to find lease", "no lease found"));
  }
  if (!agentMatches(found->lease.spec.agent, ipam.agent)) {
    ipam.log.with({"current", ipam.agent})
        .with({"lease", found->lease.spec.agent})
        .error("agent mismatch");
    return fail(pluginError("plova-ipam/check: agent mismatch", "lease belongs to different agent"));
  }
  ipam.log.info("success");
  return {};
}

Status cmdDel(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "del"});
  const auto deadline = kube::Clock::now() + ipam.limits.del_timeout;
  const auto ctx = kube::Context::withDeadline(deadline);

  auto found = PLOVA_TRY(lookup(ipam, ctx, "del"));
  if (!found) {
    ipam.log.info("success");
    return {};
  }
  if (!agentMatches(found->lease.spec.agent, ipam.agent)) {
    ipam.log.with({"current", ipam.agent})
        .with({"lease", found->lease.spec.agent})
        .warning("agent mismatch");
    return {};
  }

  // The delete only applies to the Lease as listed. A conflict means it was
  // released or rewritten since: it is no longer this container's to delete.
  bool changed = false;
  auto done = retry::retry(
      ipam.limits.del_retry, deadline,
      [&]() -> Status {
        auto removed =
            ipam.kube->deleteLease(ctx.withTimeout(ipam.limits.lease_delete_timeout), found->lease);
        if (!removed && kube::isConflict(removed.error())) {
          changed = true;
          return fail(std::move(removed).error().terminal());
        }
        return removed;
      },
      env.hooks);
  if (!done) {
    const char* msg = changed ? "lease changed since listed, left in place"
                              : "loop attempts exhausted or timeout reached";
    ipam.log.warning(msg, {{"error", done.error().message()}});
    return {};
  }
  ipam.log.info("success");
  return {};
}

}  // namespace plova::ipam
