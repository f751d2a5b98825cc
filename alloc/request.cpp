/*
 * Handles an ADD that asks for a particular address: parses the text, then either plans that
 * address or refuses with a typed reason. planRequested looks first at what the container already
 * holds, and only then for a Range that offers the address. Refusals are built in one place, so
 * the message and the attached reason agree. Nothing is written here; the plan has the same form
 * as planAdd's.
 */
#include "alloc/request.h"

#include <fmt/core.h>

#include "alloc/existing_lease.h"
#include "alloc/free_ip.h"
#include "lib/net/ipnet.h"

namespace plova::alloc {
namespace {

// The written sub-ranges, or the whole network when there are none.
bool inSubRanges(const v1::Range& range, const net::IPNet& network, const net::IP& last,
                 const net::IP& ip) {
  const auto& entries = v1::GetRanges(&range.spec);
  // Both ends count as inside; the caller has already turned away the network and last address.
  if (entries.empty()) return network.network() <= ip && ip <= last;
  for (const auto& entry : entries) {
    if (!entry) continue;
    auto from = net::parseIP(entry->from);
    auto to = net::parseIP(entry->to);
    // Bounds are inclusive, so equal ones match a single address. An entry that is null or does
    // not parse matches nothing and the next one is tried.
    if (from && to && *from <= ip && ip <= *to) return true;
  }
  return false;
}

std::string asked(const Request& r) {
  return r.prefix_len ? fmt::format("{}/{}", r.ip.toString(), *r.prefix_len) : r.ip.toString();
}

Status checkPrefix(const Request& r, const v1::Range& range, int bits) {
  if (!r.prefix_len || *r.prefix_len == bits) return {};
  return fail(refusal(
      Refusal::kPrefixMismatch,
      fmt::format("{}: range {} is {}", asked(r), range.metadata.name, range.spec.network)));
}

}  // namespace

std::string_view describe(Refusal why) {
  switch (why) {
    case Refusal::kInvalid:
      return "requested address is not one IPv4 address";
    case Refusal::kNoRange:
      return "requested address is in no range";
    case Refusal::kReserved:
      return "requested address is reserved";
    case Refusal::kPrefixMismatch:
      return "requested prefix length does not match the range";
    case Refusal::kTaken:
      return "requested address is held by another container";
    case Refusal::kHoldsAnother:
      return "container holds another address";
  }
  return "requested address refused";
}

Error refusal(Refusal why, std::string details) {
  // The message is formatted before `details` is moved into the attached Refused, which lets a
  // caller read the reason without parsing text.
  Error e(fmt::format("{}: {}", describe(why), details));
  return std::move(e).attach(Refused{why, std::move(details)}).terminal();
}

Result<Request> parseRequest(std::string_view text, std::string_view source) {
  Request r{.ip = {},
            .prefix_len = std::nullopt,
            .source = std::string(source),
            .text = std::string(text)};
  const auto invalid = [&](std::string_view why) {
    return fail(refusal(Refusal::kInvalid, fmt::format("{} ({}): {}", text, source, why)));
  };
  // Dotted text only: IPv6, IPv4-mapped forms included, is not served.
  if (text.find(':') != std::string_view::npos) return invalid("IPv6 is not served");
  std::string_view address = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    auto net = net::parseCIDR(text);
    if (!net) return invalid("not an address in CIDR form");
    address = text.substr(0, slash);
    r.prefix_len = net->bits();
  }
  auto ip = net::parseIP(address);
  if (!ip || !ip->isV4()) return invalid("not an IPv4 address");
  r.ip = *ip;
  return r;
}

Result<AddPlan> planRequested(const ClusterView& view, std::string_view container_id,
                              const Request& request) {
  const std::string ip_text = request.ip.toString();
  // This has to come before the taken check below, which would otherwise refuse a container its
  // own address.
  if (const std::optional<v1::Lease> held = view.leaseOf(container_id)) {
    // The Lease passed in is not null, so a success carries a value and can be dereferenced.
    auto existing = PLOVA_TRY(findExistingLease(&*held, view.ranges()));
    if (existing->ip != request.ip) {
      return fail(refusal(
          Refusal::kHoldsAnother,
          fmt::format("{}: the container holds {}", asked(request), existing->ip.toString())));
    }
    auto network = net::parseCIDR(existing->range.spec.network);
    if (network) PLOVA_CHECK(checkPrefix(request, existing->range, network->bits()));
    return AddPlan{existing->ip, std::move(existing->range), std::move(existing->lease)};
  }

  // Remembered instead of refused at once, because Ranges may overlap: an address that is the
  // gateway of one can be an ordinary address of a later one. The first such role is kept for the
  // message.
  std::optional<std::string> reserved;
  for (const v1::Range& range : view.ranges()) {
    auto network = net::parseCIDR(range.spec.network);
    // A Range that does not parse is passed over, so it does not block a request that another
    // Range can serve.
    if (!network || !network->contains(request.ip)) continue;
    auto gateway = net::parseIP(range.spec.gateway);
    auto last = lastAddr(*network);
    if (!gateway || !last) continue;
    const char* role = request.ip == network->network() ? "the network address"
                       : request.ip == *last            ? "the broadcast address"
                       : request.ip == *gateway         ? "the gateway"
                                                        : nullptr;
    if (role != nullptr) {
      if (!reserved)
        reserved = fmt::format("{}: {} of range {}", ip_text, role, range.metadata.name);
      continue;
    }
    if (!inSubRanges(range, *network, *last, request.ip)) continue;
    // The first Range that offers the address decides; later ones are not tried after a mismatch.
    // The prefix is checked before the Leases, so a wrong length is reported even for a taken
    // address.
    PLOVA_CHECK(checkPrefix(request, range, network->bits()));
    if (view.leased().contains(request.ip)) return fail(refusal(Refusal::kTaken, ip_text));
    v1::Range copy = range;
    // An empty list becomes the whole network in the copy, as in findFreeIP, so both kinds of plan
    // carry written sub-ranges.
    if (v1::GetRanges(&copy.spec).empty()) {
      copy.spec.ranges = std::vector<std::optional<v1::AvailableRange>>{
          v1::AvailableRange{network->network().toString(), last->toString()}};
    }
    // No Lease in the plan means that a new one has to be written.
    return AddPlan{request.ip, std::move(copy), std::nullopt};
  }
  // Reached when no Range offered the address; a reserved role found on the way explains more than
  // "in no range" and is reported first.
  if (reserved) return fail(refusal(Refusal::kReserved, std::move(*reserved)));
  return fail(refusal(Refusal::kNoRange, ip_text));
}

}  // namespace plova::alloc
