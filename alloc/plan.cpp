#include "alloc/plan.h"

#include "alloc/existing_lease.h"
#include "apis/plova/v1/lease_extra.h"

namespace plova::alloc {

Result<std::optional<AddPlan>> planAdd(const ClusterView& view, std::string_view container_id) {
  const std::optional<v1::Lease> held = view.leaseOf(container_id);
  auto existing = PLOVA_TRY(findExistingLease(held ? &*held : nullptr, view.ranges()));
  if (existing) {
    return AddPlan{existing->ip, std::move(existing->range), std::move(existing->lease)};
  }
  auto free = PLOVA_TRY(findFreeIP(view.leased(), view.ranges()));
  if (!free) return std::nullopt;
  return AddPlan{free->ip, std::move(free->range), std::nullopt};
}

v1::Lease leaseToWrite(std::optional<v1::Lease> existing, const net::IP& ip,
                       std::string_view container_id, std::string_view agent, meta::Time now,
                       const Provenance& from) {
  const bool fresh = !existing;
  v1::Lease written = fresh ? v1::Lease{} : std::move(*existing);
  if (fresh) written.metadata.name = v1::IPtoName(ip);
  written.spec.ip = ip.toString();
  written.spec.for_ = std::string(container_id);
  written.spec.last_assigned = now;
  written.spec.agent = std::string(agent);
  recordProvenance(written, from);
  return written;
}

}  // namespace plova::alloc
