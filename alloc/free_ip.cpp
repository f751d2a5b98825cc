/*
 * Searches Ranges and their sub-ranges first-fit for an address nobody holds. Each Range is parsed
 * when the search reaches it, then its sub-ranges are tried in turn. An IPv4 sub-range is answered
 * in one step by a bitmap over the leased and reserved addresses, and other sub-ranges are walked
 * address by address with a lookup for each. LeasedList keeps the two families apart to serve both
 * ways.
 */
#include "alloc/free_ip.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace plova::alloc {
namespace {

// The lowest address of [from, to] that is neither leased nor reserved.
// With n leased and reserved addresses in all, one of the first n + 1
// addresses of the sub-range is free unless it is shorter, so a bitmap over
// that window answers without walking the whole sub-range.
std::optional<std::uint32_t> firstFreeV4In(std::uint32_t from, std::uint32_t to,
                                           std::span<const std::uint32_t> leased,
                                           std::span<const std::uint32_t> reserved) {
  const std::uint64_t window =
      std::min<std::uint64_t>(std::uint64_t{to} - from, leased.size() + reserved.size());
  std::vector<std::uint64_t> taken(window / 64 + 1);
  auto mark = [&](std::uint32_t v) {
    // The order of the tests matters: `v - from` is unsigned and would wrap for an address below
    // `from`.
    if (v < from || v - from > window) return;
    const std::uint64_t i = v - from;
    taken[i / 64] |= std::uint64_t{1} << (i % 64);
  };
  for (std::uint32_t v : leased) mark(v);
  for (std::uint32_t v : reserved) mark(v);
  for (std::size_t w = 0; w < taken.size(); ++w) {
    // A full word must be skipped here, because its 64 trailing ones would give the first offset
    // of the next word without looking at that word.
    if (taken[w] == ~std::uint64_t{0}) continue;
    const std::uint64_t i = w * 64 + static_cast<unsigned>(std::countr_one(taken[w]));
    // Bits past the window in the last word are never marked and so look free; landing on one
    // means the sub-range is used up.
    if (i > window) break;
    return static_cast<std::uint32_t>(from + i);
  }
  return std::nullopt;
}

}  // namespace

LeasedList::LeasedList(std::span<const v1::Lease> leases) {
  v4_.reserve(leases.size());
  for (const v1::Lease& lease : leases) {
    auto ip = net::parseIP(lease.spec.ip);
    if (!ip) continue;
    // An IPv4-mapped address lands here with the dotted ones, so both notations block the same
    // address. Duplicates are kept: they only widen the window.
    if (auto v4 = ip->toV4()) {
      v4_.push_back(*v4);
    } else {
      v6_.insert(*ip);
    }
  }
}

std::optional<std::uint32_t> LeasedList::firstFreeV4(
    std::uint32_t from, std::uint32_t to, std::span<const std::uint32_t> reserved) const {
  return firstFreeV4In(from, to, v4_, reserved);
}

bool LeasedList::contains(const net::IP& ip) const {
  if (auto v4 = ip.toV4()) {
    // Sorting waits for the first IPv4 question, since firstFreeV4 takes the addresses in whatever
    // order they come. It changes `v4_` inside a const method, so calls on one object must not
    // overlap.
    if (!sorted_) {
      std::sort(v4_.begin(), v4_.end());
      sorted_ = true;
    }
    return std::binary_search(v4_.begin(), v4_.end(), *v4);
  }
  return v6_.contains(ip);
}

Result<net::IP> lastAddr(const net::IPNet& network) {
  auto address = network.network().toV4();
  if (!address) return fail(kIPv6NotSupported);
  auto mask = network.maskV4();
  if (!mask) return fail(kIPv6NotSupported);
  return net::IP::fromV4(*address | ~*mask);
}

Result<std::optional<FreeIP>> findFreeIP(std::span<const v1::Lease> leases,
                                         std::span<const v1::Range> ranges) {
  return findFreeIP(LeasedList(leases), ranges);
}

Result<std::optional<FreeIP>> findFreeIP(const LeasedAddresses& leased,
                                         std::span<const v1::Range> ranges) {
  for (const v1::Range& listed : ranges) {
    const std::string& name = listed.metadata.name;
    auto network = net::parseCIDR(listed.spec.network);
    if (!network) {
      return failf("unable to parse network CIDR {} in range {}", listed.spec.network, name);
    }
    auto gateway = net::parseIP(listed.spec.gateway);
    if (!gateway) {
      return failf("unable to parse gateway IP {} in range {}", listed.spec.gateway, name);
    }
    auto last = lastAddr(*network);
    if (!last) {
      return failf("unable to calculate broadcast IP from network {} in range {}",
                   network->toString(), name);
    }

    // A copy, because the default sub-range is written into it and it is later moved into the
    // result, while the caller's Range must stay as listed.
    v1::Range range = listed;
    if (v1::GetRanges(&range.spec).empty()) {
      range.spec.ranges = std::vector<std::optional<v1::AvailableRange>>{
          v1::AvailableRange{network->network().toString(), last->toString()}};
    }

    for (const auto& entry : *range.spec.ranges) {
      const std::string& from_text = entry ? entry->from : std::string();
      const std::string& to_text = entry ? entry->to : std::string();
      auto from = net::parseIP(from_text);
      if (!from) return failf("unable to parse from IP {} in range {}", from_text, name);
      auto to = net::parseIP(to_text);
      if (!to) return failf("unable to parse to IP {} in range {}", to_text, name);
      // The comparison is strict, so a sub-range of one address is an error, and so is a /32
      // network without written sub-ranges.
      if (!(*from < *to)) {
        return failf("from IP {} is not before to IP {} in range {}", from_text, to_text, name);
      }
      auto from_v4 = from->toV4();
      auto to_v4 = to->toV4();
      if (from_v4 && to_v4) {
        // The network and last address have IPv4 values here, since lastAddr has already refused a
        // network without one. The gateway has had no such check.
        std::vector<std::uint32_t> reserved = {*network->network().toV4(), *last->toV4()};
        if (auto g = gateway->toV4()) reserved.push_back(*g);
        if (auto free = leased.firstFreeV4(*from_v4, *to_v4, reserved)) {
          return FreeIP{net::IP::fromV4(*free), std::move(range)};
        }
        continue;
      }
      // `candidate` is optional so that the walk also ends when next() has no further address to
      // give.
      for (std::optional<net::IP> candidate = *from; candidate && *candidate <= *to;
           candidate = candidate->next()) {
        const net::IP& ip = *candidate;
        if (ip == network->network() || ip == *gateway || ip == *last) continue;
        if (leased.contains(ip)) continue;
        return FreeIP{ip, std::move(range)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace plova::alloc
