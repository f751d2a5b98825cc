// A single-pass decoder of list answers straight into the typed lists,
// without a JSON tree of the whole body. It takes only what it is sure of:
// on an error, or a form whose meaning it would have to guess (duplicate
// keys, fractions, unknown escapes), it gives up and the caller falls back to
// the full decoder, which then gives the answer and the error text.
#pragma once

#include <optional>
#include <string_view>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"

namespace plova::ipam {

// The list as the full decoder would give it (an absent or null "items" as
// an empty list) less the items' managed fields (checked, then dropped), or
// nothing when the full decoder must decide.
std::optional<v1::LeaseList> scanLeaseList(std::string_view body);
std::optional<v1::RangeList> scanRangeList(std::string_view body);

}  // namespace plova::ipam
