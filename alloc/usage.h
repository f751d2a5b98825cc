// How full each Range is: the addresses it can hand out and how many of them
// Leases hold. No I/O.
//
// Only valid Ranges (alloc::validRange) are counted; an invalid one hands
// nothing out and is left out of the result, as is a Range written in IPv6
// notation over IPv4-mapped space, which the allocator cannot search either.
//
// Everything is counted over intervals, never address by address, so a /8
// costs no more than a /24.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"

namespace plova::alloc {

// The IPv4 addresses first..last, both included.
struct AddressSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const AddressSpan&, const AddressSpan&) = default;
};

// The addresses a Range hands out, as findFreeIP picks them: those of its
// sub-ranges, or of the whole network when it has none, but for the network
// address, the last (broadcast) address and the gateway.
class Pool {
 public:
  // None for a Range that is not valid or not in IPv4 notation.
  static std::optional<Pool> of(const v1::Range& range);

  // Ascending, disjoint and not adjacent.
  std::span<const AddressSpan> spans() const { return spans_; }
  // How many addresses the spans hold (up to 2^32 - 2).
  std::uint64_t size() const { return size_; }
  bool contains(std::uint32_t address) const;
  // How many of `addresses` (ascending, each once) are in the pool.
  std::uint64_t countOf(std::span<const std::uint32_t> addresses) const;

 private:
  std::vector<AddressSpan> spans_;
  std::uint64_t size_ = 0;
};

// An address text as the allocator reads it: dotted IPv4, or IPv6 notation
// of an IPv4-mapped address.
std::optional<std::uint32_t> v4Of(std::string_view text);

// The IPv4 address a Lease holds, in any notation (an IPv4-mapped IPv6
// text included, as the allocator reads it); none when it has none.
std::optional<std::uint32_t> leaseV4(const v1::Lease& lease);

// The IPv4 addresses the Leases hold, ascending, each once: two Leases of
// one address take one address.
std::vector<std::uint32_t> leasedV4(std::span<const v1::Lease> leases);

struct RangeUsage {
  std::string name{};
  std::string network{};  // as written
  std::string gateway{};
  std::uint64_t size = 0;  // addresses it can hand out
  std::uint64_t used = 0;  // of those, the ones some Lease holds
  std::uint64_t free = 0;  // size - used
  // 100 * used / size; a Range with nothing to hand out is full (100).
  double used_percent = 0;
  friend bool operator==(const RangeUsage&, const RangeUsage&) = default;
};

// The usage of every valid Range, in list order. A Lease in two Ranges
// counts in both.
std::vector<RangeUsage> usage(std::span<const v1::Range> ranges, std::span<const v1::Lease> leases);
// The same over the leased addresses as leasedV4 gives them.
std::vector<RangeUsage> usage(std::span<const v1::Range> ranges,
                              std::span<const std::uint32_t> leased);
// The same with `used` counting the leased addresses in a pool, each once.
std::vector<RangeUsage> usage(std::span<const v1::Range> ranges,
                              const std::function<std::uint64_t(const Pool&)>& used);

}  // namespace plova::alloc
