// Which Ranges addresses are handed out from.
#pragma once

#include "apis/plova/v1/range.h"

namespace plova::alloc {

// Whether a listed Range can be allocated from: type "IPv4", a network
// written as its network address, a gateway inside it, and sub-ranges with
// both ends inside and From strictly below To.
bool validRange(const v1::Range& range);

}  // namespace plova::alloc
