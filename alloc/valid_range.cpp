/*
 * Checks only the Range's spec, in the order type, network, gateway, sub-ranges, and stops at the
 * first failure.
 */
#include "alloc/valid_range.h"

#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::alloc {

bool validRange(const v1::Range& range) {
  const v1::RangeSpec& spec = range.spec;
  if (spec.type.value() != v1::kRangeTypeIPv4.value()) return false;
  auto network = net::parseCIDR(spec.network);
  if (!network || network->address() != network->network()) return false;
  auto gateway = net::parseIP(spec.gateway);
  if (!gateway || !network->contains(*gateway)) return false;
  for (const auto& entry : v1::GetRanges(&spec)) {
    if (!entry) return false;
    auto from = net::parseIP(entry->from);
    if (!from) return false;
    auto to = net::parseIP(entry->to);
    if (!to) return false;
    if (!network->contains(*from) || !network->contains(*to)) return false;
    // Strict, so a sub-range of one address is refused.
    if (!(*from < *to)) return false;
  }
  return true;
}

}  // namespace plova::alloc
