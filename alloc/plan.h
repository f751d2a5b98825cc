// The cluster as a handler reads it, and what an ADD makes of it: the
// address to give and the Lease to write. No I/O.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/free_ip.h"
#include "alloc/provenance.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/meta/time.h"
#include "lib/net/ip.h"

namespace plova::alloc {

// The cluster at one moment: the valid Ranges in list order, each
// container's Lease (a copy of the first in list order) and the leased
// addresses.
class ClusterView {
 public:
  virtual ~ClusterView() = default;
  virtual std::span<const v1::Range> ranges() const = 0;
  virtual std::optional<v1::Lease> leaseOf(std::string_view container_id) const = 0;
  virtual const LeasedAddresses& leased() const = 0;
  // Copies of the Leases whose Agent is `agent`, in list order.
  virtual std::vector<v1::Lease> leasesBy(std::string_view agent) const = 0;
};

// The address an ADD gives the container: its Lease's, with that Lease to
// rewrite, else the first free one.
struct AddPlan {
  net::IP ip;
  v1::Range range;
  std::optional<v1::Lease> lease;
};

// None when the container holds no Lease and no address is free. The
// addresses in `refused` (the server refused them as taken earlier in this
// ADD) are not chosen as free, whatever the view says of them.
[[nodiscard]] Result<std::optional<AddPlan>> planAdd(const ClusterView& view,
                                                     std::string_view container_id,
                                                     std::span<const net::IP> refused = {});

// The Lease an ADD writes: `existing` with the ADD's fields and `from` set
// (its other metadata kept), or a new one named after the address.
v1::Lease leaseToWrite(std::optional<v1::Lease> existing, const net::IP& ip,
                       std::string_view container_id, std::string_view agent, meta::Time now,
                       const Provenance& from);

}  // namespace plova::alloc
