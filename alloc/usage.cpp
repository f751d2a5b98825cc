/*
 * Turns Ranges and Leases into fill counts. Pool::of reduces a Range to sorted, disjoint spans
 * with the reserved addresses cut out, leasedV4 reduces the Leases to a sorted list without
 * duplicates, and Pool::countOf intersects the two by binary search. The usage overloads hand on
 * to one another, down to the one that takes a counting function and fills the result.
 */
#include "alloc/usage.h"

#include <algorithm>

#include "alloc/valid_range.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::alloc {

std::optional<std::uint32_t> v4Of(std::string_view text) {
  // The dotted form is tried first; only other text goes through the general parser, and its
  // result counts if it maps to IPv4.
  if (auto v4 = net::parseV4(text)) return v4;
  auto ip = net::parseIP(text);
  if (!ip) return std::nullopt;
  return ip->toV4();
}

namespace {

// Sorts and joins overlapping and adjacent spans.
std::vector<AddressSpan> merged(std::vector<AddressSpan> spans) {
  std::ranges::sort(spans, {}, &AddressSpan::first);
  std::vector<AddressSpan> out;
  for (const AddressSpan& s : spans) {
    // The 64-bit sum keeps last + 1 from wrapping to 0 at 255.255.255.255. Because of the + 1,
    // 10..30 and 31..40 join to 10..40.
    if (!out.empty() && std::uint64_t{s.first} <= std::uint64_t{out.back().last} + 1) {
      // A span can lie inside the one before it: after 10..20, the span 12..13 must not pull the
      // end back to 13.
      out.back().last = std::max(out.back().last, s.last);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Takes one address out of the spans, splitting the one that holds it.
void remove(std::vector<AddressSpan>& spans, std::uint32_t address) {
  // Needs sorted, disjoint spans: only the last one that starts at or before the address can hold
  // it.
  auto it = std::ranges::upper_bound(spans, address, {}, &AddressSpan::first);
  if (it == spans.begin()) return;
  --it;
  if (address > it->last) return;
  const AddressSpan s = *it;
  // Handled first, since moving either end of a one-address span would leave first above last.
  if (s.first == s.last) {
    spans.erase(it);
  } else if (address == s.first) {
    it->first = address + 1;
  } else if (address == s.last) {
    it->last = address - 1;
  } else {
    it->last = address - 1;
    spans.insert(it + 1, AddressSpan{.first = address + 1, .last = s.last});
  }
}

}  // namespace

std::optional<Pool> Pool::of(const v1::Range& range) {
  if (!validRange(range)) return std::nullopt;
  auto network = net::parseCIDR(range.spec.network);
  if (!network || !network->isV4Notation()) return std::nullopt;
  auto base = network->network().toV4();
  auto mask = network->maskV4();
  auto gateway = v4Of(range.spec.gateway);
  if (!base || !mask || !gateway) return std::nullopt;
  const std::uint32_t last = *base | ~*mask;

  std::vector<AddressSpan> spans;
  for (const auto& entry : v1::GetRanges(&range.spec)) {
    // validRange saw both ends parse and lie inside the network.
    auto from = v4Of(entry->from);
    auto to = v4Of(entry->to);
    if (!from || !to) return std::nullopt;
    spans.push_back(AddressSpan{.first = *from, .last = *to});
  }
  if (spans.empty()) spans.push_back(AddressSpan{.first = *base, .last = last});

  Pool pool;
  // Merged before the removals: remove takes an address out of one span only, and overlapping
  // spans could hold it twice.
  pool.spans_ = merged(std::move(spans));
  // The three may coincide, as in a /32; removing an address a second time changes nothing.
  for (std::uint32_t reserved : {*base, last, *gateway}) remove(pool.spans_, reserved);
  for (const AddressSpan& s : pool.spans_) pool.size_ += std::uint64_t{s.last} - s.first + 1;
  return pool;
}

bool Pool::contains(std::uint32_t address) const {
  auto it = std::ranges::upper_bound(spans_, address, {}, &AddressSpan::first);
  return it != spans_.begin() && address <= std::prev(it)->last;
}

std::uint64_t Pool::countOf(std::span<const std::uint32_t> addresses) const {
  std::uint64_t n = 0;
  for (const AddressSpan& s : spans_) {
    auto lo = std::ranges::lower_bound(addresses, s.first);
    // The distance between the bounds counts the addresses within s, both ends included; a
    // duplicate in the input would count twice.
    auto hi = std::ranges::upper_bound(lo, addresses.end(), s.last);
    n += static_cast<std::uint64_t>(hi - lo);
  }
  return n;
}

std::optional<std::uint32_t> leaseV4(const v1::Lease& lease) { return v4Of(lease.spec.ip); }

std::vector<std::uint32_t> leasedV4(std::span<const v1::Lease> leases) {
  std::vector<std::uint32_t> out;
  out.reserve(leases.size());
  for (const v1::Lease& lease : leases) {
    if (auto v4 = leaseV4(lease)) out.push_back(*v4);
  }
  std::ranges::sort(out);
  const auto dup = std::ranges::unique(out);
  out.erase(dup.begin(), dup.end());
  return out;
}

std::vector<RangeUsage> usage(std::span<const v1::Range> ranges,
                              std::span<const v1::Lease> leases) {
  // The temporary list lives until the inner call returns, and the result keeps no view of it.
  return usage(ranges, std::span<const std::uint32_t>(leasedV4(leases)));
}

std::vector<RangeUsage> usage(std::span<const v1::Range> ranges,
                              std::span<const std::uint32_t> leased) {
  return usage(ranges, [leased](const Pool& pool) { return pool.countOf(leased); });
}

std::vector<RangeUsage> usage(std::span<const v1::Range> ranges,
                              const std::function<std::uint64_t(const Pool&)>& used) {
  std::vector<RangeUsage> out;
  for (const v1::Range& range : ranges) {
    auto pool = Pool::of(range);
    if (!pool) continue;
    RangeUsage u{
        .name = range.metadata.name,
        .network = range.spec.network,
        .gateway = range.spec.gateway,
        .size = pool->size(),
        .used = used(*pool),
    };
    // Relies on `used` counting each address once: a count above size would wrap around.
    u.free = u.size - u.used;
    // A /31 has size 0, as both its addresses are reserved; the check avoids dividing 0 by 0.
    u.used_percent =
        u.size == 0 ? 100.0 : 100.0 * static_cast<double>(u.used) / static_cast<double>(u.size);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace plova::alloc
