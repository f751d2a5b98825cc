// The Lease a container already holds, found by its container ID.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/net/ip.h"

namespace plova::alloc {

struct ExistingLease {
  net::IP ip;
  v1::Lease lease;
  v1::Range range;  // the first Range whose network holds the address
};

// The container's Lease: the first whose For equals `container_id` byte for
// byte; null when it holds none.
const v1::Lease* findLeaseOf(std::string_view container_id, std::span<const v1::Lease> leases);

// The first Lease whose For equals `container_id` byte for byte, with the
// first Range whose network contains its address; none when the container
// holds no Lease. Fails when that Lease's address does not parse, a Range's
// network does not parse, or no Range contains the address.
[[nodiscard]] Result<std::optional<ExistingLease>> findExistingLease(
    std::string_view container_id, std::span<const v1::Lease> leases,
    std::span<const v1::Range> ranges);

// The same for the Lease found already (null: none).
[[nodiscard]] Result<std::optional<ExistingLease>> findExistingLease(
    const v1::Lease* found, std::span<const v1::Range> ranges);

}  // namespace plova::alloc
