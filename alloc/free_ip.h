// First-fit search for a free IPv4 address over a snapshot of the cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::alloc {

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

// The leased addresses as the search asks about them.
class LeasedAddresses {
 public:
  virtual ~LeasedAddresses() = default;
  // The lowest IPv4 address of [from, to] that is neither leased nor in
  // `reserved`; none when all are.
  virtual std::optional<std::uint32_t> firstFreeV4(
      std::uint32_t from, std::uint32_t to, std::span<const std::uint32_t> reserved) const = 0;
  // Whether any Lease holds `ip` (any notation of the same address).
  virtual bool contains(const net::IP& ip) const = 0;
};

// The addresses of listed Leases (unparsable ones left out), answered in
// time linear in their number without a set built up front.
class LeasedList : public LeasedAddresses {
 public:
  explicit LeasedList(std::span<const v1::Lease> leases);
  std::optional<std::uint32_t> firstFreeV4(std::uint32_t from, std::uint32_t to,
                                           std::span<const std::uint32_t> reserved) const override;
  bool contains(const net::IP& ip) const override;

 private:
  mutable std::vector<std::uint32_t> v4_;
  mutable bool sorted_ = false;
  std::unordered_set<net::IP> v6_;
};

// The lowest address that is neither the network address, the gateway, the
// last address nor leased: Ranges in list order, sub-ranges in written
// order, addresses ascending. None when everything is taken. The first
// unusable Range met ends the search with an error.
[[nodiscard]] Result<std::optional<FreeIP>> findFreeIP(const LeasedAddresses& leased,
                                                       std::span<const v1::Range> ranges);
// The same over listed Leases.
[[nodiscard]] Result<std::optional<FreeIP>> findFreeIP(std::span<const v1::Lease> leases,
                                                       std::span<const v1::Range> ranges);

}  // namespace plova::alloc
