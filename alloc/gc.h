// What a CNI GC releases: the runtime names the attachments of one network
// that are still in use, and every other Lease this node wrote for that
// network is stale.
#pragma once

#include <compare>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/plova/v1/lease.h"
#include "lib/meta/time.h"

namespace plova::alloc {

struct Attachment {
  std::string container_id;
  std::string interface;
  auto operator<=>(const Attachment&) const = default;
};

// The Leases among `leases` that a GC of network `network` on the node
// whose identity is `agent` releases: written by that node (an Agent equal
// to `agent`, never an empty one), recorded for that network, last assigned
// before `assigned_before`, and whose container and interface are not in
// `valid`. A Lease without provenance is never released. The time bound
// keeps a Lease whose ADD ran while the runtime made its list: the list
// cannot name it yet.
std::vector<v1::Lease> staleLeases(std::span<const v1::Lease> leases, std::string_view network,
                                   std::string_view agent, const std::set<Attachment>& valid,
                                   meta::Time assigned_before);

}  // namespace plova::alloc
