#include <string>
#include <vector>

#include "alloc/existing_lease.h"
#include "cmd/plova-ipam/describe.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "cmd/plova-ipam/view.h"
#include "lib/cni/plugin_error.h"
#include "lib/kube/status_error.h"

namespace plova::ipam {
namespace {

constexpr const char* kDelLoopFailed = "loop attempts exhausted or timeout reached";

Error pluginError(std::string msg, std::string details) {
  return cni::PluginError{cni::kErrInternal, std::move(msg), std::move(details)}.toError();
}

// The container's Lease in one snapshot, with "lease" added to the logger;
// lookup failures become "plova-ipam/<op>: unable to check for lease".
Result<std::optional<alloc::ExistingLease>> lookup(IPAM& ipam, const kube::Context& ctx,
                                                   std::string_view op) {
  const auto view = PLOVA_TRY(ipam.views->view(ipam, ctx, NeedRanges::kYes));
  const std::optional<v1::Lease> held = view->leaseOf(ipam.args->container_id);
  auto found = alloc::findExistingLease(held ? &*held : nullptr, view->ranges());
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
    return fail(
        pluginError("plova-ipam/check: agent mismatch", "lease belongs to different agent"));
  }
  ipam.log.info("success");
  return {};
}

Status cmdDel(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "del"});
  const auto deadline = kube::Clock::now() + ipam.limits.del_timeout;
  const auto ctx = kube::Context::withDeadline(deadline);

  // DEL releases the container's Lease whatever became of its Range: a
  // Range deleted or made invalid must not keep the address taken for ever.
  // Listing the Ranges must still work.
  std::optional<v1::Lease> lease;
  {
    const auto view = PLOVA_TRY(ipam.views->view(ipam, ctx, NeedRanges::kNo));
    lease = view->leaseOf(ipam.args->container_id);
  }
  ipam.log = ipam.log.with({"lease", describeLease(lease ? &*lease : nullptr)});
  if (!lease) {
    ipam.log.info("success");
    return {};
  }
  if (!agentMatches(lease->spec.agent, ipam.agent)) {
    ipam.log.with({"current", ipam.agent})
        .with({"lease", lease->spec.agent})
        .warning("agent mismatch");
    return {};
  }

  // The delete only applies to the Lease as read. Gone means released
  // already. A conflict means it was rewritten since: it is read again and
  // deleted in its new version while it is still this container's, and left
  // in place once it belongs to another container or node. Anything else
  // leaves the address taken, so the runtime is told and asks again.
  enum class Outcome { kDeleted, kGone, kChanged, kMismatch } outcome = Outcome::kDeleted;
  auto done = retry::retry(
      ipam.limits.del_retry, deadline,
      [&]() -> Status {
        const auto attempt_ctx = ctx.withTimeout(ipam.limits.lease_delete_timeout);
        auto removed = ipam.kube->deleteLease(attempt_ctx, *lease);
        if (!removed && kube::isNotFound(removed.error())) {
          outcome = Outcome::kGone;
          return {};
        }
        if (!removed && kube::isConflict(removed.error())) {
          auto fresh = ipam.kube->getLease(attempt_ctx, lease->metadata.name);
          if (!fresh) return fail(std::move(fresh).error().context("unable to read lease again"));
          if (!*fresh) {
            outcome = Outcome::kGone;
            return {};
          }
          if ((*fresh)->spec.for_ != ipam.args->container_id) {
            outcome = Outcome::kChanged;
            return {};
          }
          if (!agentMatches((*fresh)->spec.agent, ipam.agent)) {
            outcome = Outcome::kMismatch;
            lease = std::move(*fresh);
            return {};
          }
          lease = std::move(*fresh);
          ipam.log = ipam.log.with({"lease", describeLease(&*lease)});
        }
        return removed;
      },
      env.hooks);
  if (!done) {
    const std::string& text = done.error().message();
    ipam.log.error(kDelLoopFailed, {{"error", text}});
    return fail(pluginError(std::string("plova-ipam/del: ") + kDelLoopFailed, text));
  }
  switch (outcome) {
    case Outcome::kDeleted:
      ipam.log.info("success");
      break;
    case Outcome::kGone:
      ipam.log.info("lease already deleted");
      break;
    case Outcome::kChanged:
      ipam.log.warning("lease changed since listed, left in place");
      break;
    case Outcome::kMismatch:
      ipam.log.with({"current", ipam.agent})
          .with({"lease", lease->spec.agent})
          .warning("agent mismatch");
      break;
  }
  return {};
}

}  // namespace plova::ipam
