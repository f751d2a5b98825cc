#include "cmd/plova-ipam/view.h"

#include "apis/plova/v1/lease_extra.h"
#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/existing_lease.h"

namespace plova::ipam {

SnapshotView::SnapshotView(Snapshot snapshot)
    : snapshot_(std::move(snapshot)), leased_(snapshot_.leases) {}

std::optional<v1::Lease> SnapshotView::leaseOf(std::string_view container_id) const {
  if (const v1::Lease* found = findLeaseOf(container_id, snapshot_.leases)) return *found;
  return std::nullopt;
}

Result<std::unique_ptr<const ClusterView>> ListingSource::view(const IPAM& ipam,
                                                               const kube::Context& ctx,
                                                               NeedRanges need) {
  Snapshot snapshot;
  if (need == NeedRanges::kYes) {
    snapshot = PLOVA_TRY(refresh(ipam, ctx));
  } else {
    if (auto ranges = validRanges(ipam, ctx); ranges) {
      snapshot.ranges = std::move(*ranges);
    } else if (!ranges.error().is(kNoValidRanges)) {
      return fail(std::move(ranges).error());
    }
    snapshot.leases = PLOVA_TRY(currentLeases(ipam, ctx));
  }
  return std::unique_ptr<const ClusterView>(std::make_unique<SnapshotView>(std::move(snapshot)));
}

ViewSource& listingSource() {
  static ListingSource source;
  return source;
}

Result<std::optional<AddPlan>> planAdd(const ClusterView& view, std::string_view container_id) {
  const std::optional<v1::Lease> held = view.leaseOf(container_id);
  auto existing = PLOVA_TRY(findExistingLease(held ? &*held : nullptr, view.ranges()));
  if (existing) {
    return AddPlan{existing->ip, std::move(existing->range), std::move(existing->lease)};
  }
  auto free = PLOVA_TRY(findFreeIP(view.leased(), view.ranges()));
  if (!free) return std::nullopt;
  return AddPlan{free->ip, std::move(free->range), std::nullopt};
}

v1::Lease leaseToWrite(std::optional<v1::Lease> existing, const net::IP& ip,
                       std::string_view container_id, std::string_view agent, meta::Time now) {
  const bool fresh = !existing;
  v1::Lease written = fresh ? v1::Lease{} : std::move(*existing);
  if (fresh) written.metadata.name = v1::IPtoName(ip);
  written.spec.ip = ip.toString();
  written.spec.for_ = std::string(container_id);
  written.spec.last_assigned = now;
  written.spec.agent = std::string(agent);
  return written;
}

}  // namespace plova::ipam
