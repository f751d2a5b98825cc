/*
 * Resolves a container to the Lease it holds and then to the Range that covers the Lease's
 * address. The lookup by ID feeds the overload taking a pointer, so a caller that already has the
 * Lease enters there. Holding nothing gives an empty result, while a held Lease that cannot be
 * placed is an error.
 */
#include "alloc/existing_lease.h"

#include "lib/net/ipnet.h"

namespace plova::alloc {

// The result points into `leases`, so it is valid only while the caller's storage stays put.
const v1::Lease* findLeaseOf(std::string_view container_id, std::span<const v1::Lease> leases) {
  for (const v1::Lease& lease : leases) {
    if (lease.spec.for_ == container_id) return &lease;
  }
  return nullptr;
}

Result<std::optional<ExistingLease>> findExistingLease(std::string_view container_id,
                                                       std::span<const v1::Lease> leases,
                                                       std::span<const v1::Range> ranges) {
  return findExistingLease(findLeaseOf(container_id, leases), ranges);
}

Result<std::optional<ExistingLease>> findExistingLease(const v1::Lease* found,
                                                       std::span<const v1::Range> ranges) {
  if (found == nullptr) return std::nullopt;
  const v1::Lease& lease = *found;
  auto ip = net::parseIP(lease.spec.ip);
  if (!ip) {
    return failf("unable to parse lease IP {} in lease {}", lease.spec.ip, lease.metadata.name);
  }
  // Networks are parsed as the loop reaches them: a malformed one ahead of the match fails the
  // lookup, one behind it goes unread.
  for (const v1::Range& range : ranges) {
    auto network = net::parseCIDR(range.spec.network);
    if (!network) {
      return failf("unable to parse network CIDR {} in range {}", range.spec.network,
                   range.metadata.name);
    }
    if (network->contains(*ip)) return ExistingLease{*ip, lease, range};
  }
  return failf("unable to find matching range for lease IP {} and lease {}", lease.spec.ip,
               lease.metadata.name);
}

}  // namespace plova::alloc
