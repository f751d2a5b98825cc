/*
 * Reads the cluster for one call, Ranges first and then Leases, and filters each list before
 * handing it on. The two are separate requests, each with its own timeout cut from the caller's
 * context, so a snapshot is not one atomic picture: a Lease may be written between them.
 */
#include "cmd/plova-ipam/snapshot.h"

#include "alloc/valid_range.h"

#include "lib/cni/plugin_error.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::ipam {

Result<std::vector<v1::Range>> validRanges(const IPAM& ipam, const kube::Context& ctx) {
  const kube::Context list_ctx = ctx.withTimeout(ipam.limits.list_timeout);
  const v1::RangeList list = PLOVA_TRY(ipam.kube->listRanges(list_ctx));
  std::vector<v1::Range> valid;
  for (const v1::Range& range : v1::GetItems(&list)) {
    if (alloc::validRange(range)) valid.push_back(range);
  }
  if (valid.empty()) return fail(kNoValidRanges);
  return valid;
}

Result<std::vector<v1::Lease>> currentLeases(const IPAM& ipam, const kube::Context& ctx) {
  const kube::Context list_ctx = ctx.withTimeout(ipam.limits.list_timeout);
  auto list = ipam.kube->listLeases(list_ctx);
  if (!list) {
    return fail(cni::PluginError{cni::kErrInternal, "list", list.error().message()}.toError());
  }
  // The list is this call's own: its Leases move into the snapshot.
  std::vector<v1::Lease> leases = list->items ? std::move(*list->items) : std::vector<v1::Lease>{};
  // A Lease with an unreadable address is left out instead of failing the call for all the others.
  std::erase_if(leases, [](const v1::Lease& lease) { return !net::parseIP(lease.spec.ip); });
  return leases;
}

Result<Snapshot> refresh(const IPAM& ipam, const kube::Context& ctx) {
  auto ranges = PLOVA_TRY(validRanges(ipam, ctx));
  // Not reached when no Range is valid, which saves the second request.
  auto leases = PLOVA_TRY(currentLeases(ipam, ctx));
  return Snapshot{std::move(leases), std::move(ranges)};
}

}  // namespace plova::ipam
