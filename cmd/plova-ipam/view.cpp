/*
 * Builds the view handlers plan with by listing the cluster anew on each request and keeping the
 * result in memory. A view never changes after that, so Leases written later show only in the next
 * one.
 */
#include "cmd/plova-ipam/view.h"

#include "alloc/existing_lease.h"
#include "apis/plova/v1/lease_extra.h"
#include "cmd/plova-ipam/context.h"

namespace plova::ipam {

// leased_ is built from the member, as the parameter has been moved from by then; this needs
// snapshot_ to stay declared before leased_.
SnapshotView::SnapshotView(Snapshot snapshot)
    : snapshot_(std::move(snapshot)), leased_(snapshot_.leases) {}

std::optional<v1::Lease> SnapshotView::leaseOf(std::string_view container_id) const {
  if (const v1::Lease* found = alloc::findLeaseOf(container_id, snapshot_.leases)) return *found;
  return std::nullopt;
}

std::vector<v1::Lease> SnapshotView::leasesBy(std::string_view agent) const {
  std::vector<v1::Lease> out;
  for (const v1::Lease& lease : snapshot_.leases) {
    if (lease.spec.agent == agent) out.push_back(lease);
  }
  return out;
}

Result<std::unique_ptr<const alloc::ClusterView>> ListingSource::view(const IPAM& ipam,
                                                                      const kube::Context& ctx,
                                                                      NeedRanges need) {
  Snapshot snapshot;
  if (need == NeedRanges::kYes) {
    snapshot = PLOVA_TRY(refresh(ipam, ctx));
  } else {
    // Without need of a Range, kNoValidRanges is let through and leaves the Ranges empty, so the
    // Leases can still be looked up. Other errors, such as a refused list, still fail.
    if (auto ranges = validRanges(ipam, ctx); ranges) {
      snapshot.ranges = std::move(*ranges);
    } else if (!ranges.error().is(kNoValidRanges)) {
      return fail(std::move(ranges).error());
    }
    snapshot.leases = PLOVA_TRY(currentLeases(ipam, ctx));
  }
  return std::unique_ptr<const alloc::ClusterView>(
      std::make_unique<SnapshotView>(std::move(snapshot)));
}

ViewSource& listingSource() {
  static ListingSource source;
  return source;
}

}  // namespace plova::ipam
