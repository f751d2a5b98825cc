/*
 * Copies out the Leases that pass every test for staleness, leaving the input untouched and
 * releasing nothing itself.
 */
#include "alloc/gc.h"

#include "alloc/provenance.h"

namespace plova::alloc {

std::vector<v1::Lease> staleLeases(std::span<const v1::Lease> leases, std::string_view network,
                                   std::string_view agent, const std::set<Attachment>& valid,
                                   meta::Time assigned_before) {
  std::vector<v1::Lease> stale;
  // An empty identity would match each Lease whose Agent is empty, so it selects nothing.
  if (agent.empty()) return stale;
  for (const v1::Lease& lease : leases) {
    if (lease.spec.agent != agent) continue;
    const auto from = provenanceOf(lease);
    if (!from || from->network != network) continue;
    // A Lease assigned exactly at the bound is kept; one without an assignment time is not held
    // back by it.
    if (lease.spec.last_assigned && !(*lease.spec.last_assigned < assigned_before)) continue;
    if (valid.contains(Attachment{lease.spec.for_, from->interface})) continue;
    stale.push_back(lease);
  }
  return stale;
}

}  // namespace plova::alloc
