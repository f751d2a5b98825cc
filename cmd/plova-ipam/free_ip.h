// First-fit search for a free IPv4 address over a snapshot of the cluster.
#pragma once

#include <optional>
#include <span>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::ipam {

inline constexpr ErrorValue kIPv6NotSupported{"does not support IPv6 addresses"};

// The last (broadcast) address of an IPv4 network; kIPv6NotSupported for a
// network without a 4-byte address or mask.
[[nodiscard]] Result<net::IP> lastAddr(const net::IPNet& network);

struct FreeIP {
  net::IP ip;
  // The Range it came from; an empty Spec.Ranges holds the one sub-range
  // searched (network address to last address).
  v1::Range range;
};

// The lowest address that is neither the network address, the gateway, the
// last address nor leased: Ranges in list order, sub-ranges in written
// order, addresses ascending. None when everything is taken. The first
// unusable Range met ends the search with an error.
[[nodiscard]] Result<std::optional<FreeIP>> findFreeIP(std::span<const v1::Lease> leases,
                                                       std::span<const v1::Range> ranges);

}  // namespace plova::ipam
