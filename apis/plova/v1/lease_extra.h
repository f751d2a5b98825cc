// The Lease name of an address, and the registration of the Lease kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/net/ip.h"
#include "lib/scheme/scheme.h"

namespace plova::v1 {

// The address's canonical text with every "." and ":" replaced by "-":
// 10.20.0.7 gives "10-20-0-7", whether held in 4 or 16 (IPv4-mapped) bytes.
std::string IPtoName(const net::IP& ip);
std::string IPtoName(const std::array<std::uint8_t, 4>& v4);
std::string IPtoName(const std::array<std::uint8_t, 16>& bytes);

// Adds Lease and LeaseList, and the shared kinds, under the group version.
[[nodiscard]] Status addLeaseTypes(scheme::Scheme& s);

}  // namespace plova::v1
