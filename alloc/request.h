// An address a container asks for, and what becomes of the request: the
// address with its Range, or a refusal that says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "alloc/plan.h"
#include "lib/base/error.h"
#include "lib/net/ip.h"

namespace plova::alloc {

// The pod annotation that asks for an address: "192.0.2.10", or with the
// Range's prefix length, "192.0.2.10/24".
inline constexpr std::string_view kRequestAnnotation = "ipam.plova.dev/ip";

// One IPv4 address, with the prefix length it was written with, if any, and
// where the request came from (for messages).
struct Request {
  net::IP ip;
  std::optional<int> prefix_len;
  std::string source;
  std::string text;  // as written
};

// Why a request cannot be served. Each has its own CNI error.
enum class Refusal {
  kInvalid,         // not one IPv4 address, or malformed
  kNoRange,         // outside the sub-ranges of every valid Range
  kReserved,        // a Range's network address, last address or gateway
  kPrefixMismatch,  // written with another prefix length than its Range's
  kTaken,           // held by another container
  kHoldsAnother,    // the container already holds a different address
};

// The payload of a refused request's error; `details` begins with the
// address as requested.
struct Refused {
  Refusal why;
  std::string details;
};

std::string_view describe(Refusal why);

// The error of a refusal: terminal (asking again cannot help until the
// cluster changes) and carrying Refused.
Error refusal(Refusal why, std::string details);

// "192.0.2.10" or "192.0.2.10/24" (a host address with its prefix length).
// IPv6 text, a list and anything malformed are refused as kInvalid.
[[nodiscard]] Result<Request> parseRequest(std::string_view text, std::string_view source);

// The address an ADD that asks for `request` gives: the container's Lease
// when it holds that address already (to rewrite), else the address as new
// with the first valid Range, in list order, whose sub-ranges hold it. The
// view's leases decide kTaken; the create of the Lease named after the
// address settles the rest.
[[nodiscard]] Result<AddPlan> planRequested(const ClusterView& view, std::string_view container_id,
                                            const Request& request);

}  // namespace plova::alloc
