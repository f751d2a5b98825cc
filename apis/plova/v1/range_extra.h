// The registration of the Range kinds.
#pragma once

#include "lib/base/error.h"
#include "lib/scheme/scheme.h"

namespace plova::v1 {

// Adds Range and RangeList, and the shared kinds, under the group version.
[[nodiscard]] Status addRangeTypes(scheme::Scheme& s);

}  // namespace plova::v1
