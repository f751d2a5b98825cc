// Where a handler's view of the cluster comes from: the plugin lists the
// cluster for each view; the node agent answers from its index.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "alloc/plan.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "cmd/plova-ipam/snapshot.h"
#include "lib/base/error.h"
#include "lib/kube/context.h"

namespace plova::ipam {

struct IPAM;

// Whether a view without a valid Range is an error (kNoValidRanges).
enum class NeedRanges { kYes, kNo };

// Where the handlers get their views.
class ViewSource {
 public:
  virtual ~ViewSource() = default;
  // Errors are those of refresh (snapshot.h).
  virtual Result<std::unique_ptr<const alloc::ClusterView>> view(const IPAM& ipam,
                                                                 const kube::Context& ctx,
                                                                 NeedRanges need) = 0;
};

// A view over one Snapshot.
class SnapshotView : public alloc::ClusterView {
 public:
  explicit SnapshotView(Snapshot snapshot);
  std::span<const v1::Range> ranges() const override { return snapshot_.ranges; }
  std::optional<v1::Lease> leaseOf(std::string_view container_id) const override;
  const alloc::LeasedAddresses& leased() const override { return leased_; }
  std::vector<v1::Lease> leasesBy(std::string_view agent) const override;

 private:
  Snapshot snapshot_;
  alloc::LeasedList leased_;
};

// Lists the cluster for every view: validRanges, then currentLeases.
class ListingSource : public ViewSource {
 public:
  Result<std::unique_ptr<const alloc::ClusterView>> view(const IPAM& ipam, const kube::Context& ctx,
                                                         NeedRanges need) override;
};

// The plugin's own source.
ViewSource& listingSource();

}  // namespace plova::ipam
