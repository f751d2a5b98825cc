// Log-field texts of the objects the handlers log.
#pragma once

#include <string>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/cni/result.h"

namespace plova::ipam {

// Name and spec as compact JSON; "<nil>" for none.
std::string describeLease(const v1::Lease* lease);
std::string describeRange(const v1::Range* range);
// The result with its field names.
std::string describeResult(const cni::IpamResult& result);

}  // namespace plova::ipam
