// What a handler reads of the cluster, and the rules it applies to it. The
// plugin lists the cluster for each view; the node agent answers from its
// index. The rules do no I/O.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "cmd/plova-ipam/free_ip.h"
#include "cmd/plova-ipam/snapshot.h"
#include "lib/base/error.h"
#include "lib/kube/context.h"
#include "lib/meta/time.h"
#include "lib/net/ip.h"

namespace plova::ipam {

struct IPAM;

// The cluster at one moment: the valid Ranges in list order, each
// container's Lease (a copy of the first in list order) and the leased
// addresses.
class ClusterView {
 public:
  virtual ~ClusterView() = default;
  virtual std::span<const v1::Range> ranges() const = 0;
  virtual std::optional<v1::Lease> leaseOf(std::string_view container_id) const = 0;
  virtual const LeasedAddresses& leased() const = 0;
};

// Whether a view without a valid Range is an error (kNoValidRanges).
enum class NeedRanges { kYes, kNo };

// Where the handlers get their views.
class ViewSource {
 public:
  virtual ~ViewSource() = default;
  // Errors are those of refresh (snapshot.h).
  virtual Result<std::unique_ptr<const ClusterView>> view(const IPAM& ipam,
                                                          const kube::Context& ctx,
                                                          NeedRanges need) = 0;
};

// A view over one Snapshot.
class SnapshotView : public ClusterView {
 public:
  explicit SnapshotView(Snapshot snapshot);
  std::span<const v1::Range> ranges() const override { return snapshot_.ranges; }
  std::optional<v1::Lease> leaseOf(std::string_view container_id) const override;
  const LeasedAddresses& leased() const override { return leased_; }

 private:
  Snapshot snapshot_;
  LeasedList leased_;
};

// Lists the cluster for every view: validRanges, then currentLeases.
class ListingSource : public ViewSource {
 public:
  Result<std::unique_ptr<const ClusterView>> view(const IPAM& ipam, const kube::Context& ctx,
                                                  NeedRanges need) override;
};

// The plugin's own source.
ViewSource& listingSource();

// The address an ADD gives the container: its Lease's, with that Lease to
// rewrite, else the first free one.
struct AddPlan {
  net::IP ip;
  v1::Range range;
  std::optional<v1::Lease> lease;
};

// None when the container holds no Lease and no address is free.
[[nodiscard]] Result<std::optional<AddPlan>> planAdd(const ClusterView& view,
                                                     std::string_view container_id);

// The Lease an ADD writes: `existing` with the ADD's fields set (its other
// metadata kept), or a new one named after the address.
v1::Lease leaseToWrite(std::optional<v1::Lease> existing, const net::IP& ip,
                       std::string_view container_id, std::string_view agent, meta::Time now);

}  // namespace plova::ipam
