/*
 * Finds the first address that can be leased by walking each Range's sub-ranges upwards past the
 * reserved and leased ones. findFreeIP gathers the snapshot's Leases into a set, then checks and
 * searches one Range at a time, so a malformed Range behind the one that yields an address is not
 * noticed. It writes nothing: the caller still has to create the Lease and may lose the race for
 * it.
 */
#include "cmd/plova-ipam/free_ip.h"

#include <cstdint>
#include <unordered_set>

namespace plova::ipam {
namespace {

// The snapshot's leased addresses; IPv4 in any notation as its 32-bit value.
class LeasedSet {
 public:
  explicit LeasedSet(std::span<const v1::Lease> leases) {
    v4_.reserve(leases.size());
    for (const v1::Lease& lease : leases) {
      auto ip = net::parseIP(lease.spec.ip);
      // A Lease whose address does not parse blocks nothing, since it cannot equal a candidate.
      if (!ip) continue;
      if (auto v4 = ip->toV4()) {
        v4_.insert(*v4);
      } else {
        v6_.insert(*ip);
      }
    }
  }

  bool contains(const net::IP& ip) const {
    if (auto v4 = ip.toV4()) return v4_.contains(*v4);
    return v6_.contains(ip);
  }

 private:
  std::unordered_set<std::uint32_t> v4_;
  std::unordered_set<net::IP> v6_;
};

}  // namespace

Result<net::IP> lastAddr(const net::IPNet& network) {
  auto address = network.network().toV4();
  if (!address) return fail(kIPv6NotSupported);
  auto mask = network.maskV4();
  if (!mask) return fail(kIPv6NotSupported);
  return net::IP::fromV4(*address | ~*mask);
}

Result<std::optional<FreeIP>> findFreeIP(std::span<const v1::Lease> leases,
                                         std::span<const v1::Range> ranges) {
  const LeasedSet leased(leases);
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
      // Equal ends are refused, so a /32 without sub-ranges is an error here, while a /31 passes
      // and yields nothing because both its addresses are reserved.
      if (!(*from < *to)) {
        return failf("from IP {} is not before to IP {} in range {}", from_text, to_text, name);
      }
      // The optional candidate also ends the loop when next() has no further address to give.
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

}  // namespace plova::ipam
