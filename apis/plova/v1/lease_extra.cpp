/*
 * Builds Lease names from addresses and registers the Lease kinds; the byte array forms of
 * IPtoName go through the net::IP form, so the replacement rule lives in one place.
 */
#include "apis/plova/v1/lease_extra.h"

#include <algorithm>

#include "apis/plova/v1/groupversion_info.h"
#include "apis/plova/v1/lease.h"

namespace plova::v1 {

std::string IPtoName(const net::IP& ip) {
  std::string name = ip.toString();
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '.' || c == ':'; }, '-');
  return name;
}

std::string IPtoName(const std::array<std::uint8_t, 4>& v4) {
  return IPtoName(net::IP::fromV4(v4[0], v4[1], v4[2], v4[3]));
}

std::string IPtoName(const std::array<std::uint8_t, 16>& bytes) { return IPtoName(net::IP(bytes)); }

Status addLeaseTypes(scheme::Scheme& s) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  PLOVA_CHECK((s.addKnownTypes<Lease, LeaseList>(groupVersion())));
  return scheme::addSharedKinds(s, groupVersion());
}

}  // namespace plova::v1
