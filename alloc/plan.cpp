/*
 * Turns a view of the cluster into the address for an ADD and then into the Lease to store.
 * planAdd prefers the address the container already holds and otherwise searches for a free one,
 * hiding refused addresses behind a wrapper around the view's leased set. leaseToWrite then fills
 * in the Lease, reusing the one the plan returned if there was one.
 */
#include "alloc/plan.h"

#include <algorithm>

#include "alloc/existing_lease.h"
#include "apis/plova/v1/lease_extra.h"

namespace plova::alloc {
namespace {

// The view's leased addresses and a few more that count as taken.
class AlsoTaken : public LeasedAddresses {
 public:
  // Neither argument is copied, so both must outlive the wrapper.
  AlsoTaken(const LeasedAddresses& leased, std::span<const net::IP> taken)
      : leased_(leased), taken_(taken) {}

  std::optional<std::uint32_t> firstFreeV4(std::uint32_t from, std::uint32_t to,
                                           std::span<const std::uint32_t> reserved) const override {
    // Refused addresses join the reserved ones, so the wrapped search still finds the lowest free
    // address in a single pass. Those without an IPv4 value cannot lie in an IPv4 sub-range and
    // are left out.
    std::vector<std::uint32_t> more(reserved.begin(), reserved.end());
    for (const net::IP& ip : taken_) {
      if (auto v4 = ip.toV4()) more.push_back(*v4);
    }
    return leased_.firstFreeV4(from, to, more);
  }
  bool contains(const net::IP& ip) const override {
    const auto v4 = ip.toV4();
    return leased_.contains(ip) || std::any_of(taken_.begin(), taken_.end(), [&](const net::IP& t) {
             // IPv4 values are compared when `ip` has one, so mapped and dotted notation match;
             // other addresses are compared whole.
             return v4 ? t.toV4() == v4 : t == ip;
           });
  }

 private:
  const LeasedAddresses& leased_;
  std::span<const net::IP> taken_;
};

}  // namespace

Result<std::optional<AddPlan>> planAdd(const ClusterView& view, std::string_view container_id,
                                       std::span<const net::IP> refused) {
  const std::optional<v1::Lease> held = view.leaseOf(container_id);
  auto existing = PLOVA_TRY(findExistingLease(held ? &*held : nullptr, view.ranges()));
  // A held Lease wins before `refused` is looked at, so a repeated ADD gets the same address
  // again.
  if (existing) {
    return AddPlan{existing->ip, std::move(existing->range), std::move(existing->lease)};
  }
  auto free =
      PLOVA_TRY(refused.empty() ? findFreeIP(view.leased(), view.ranges())
                                : findFreeIP(AlsoTaken(view.leased(), refused), view.ranges()));
  if (!free) return std::nullopt;
  return AddPlan{free->ip, std::move(free->range), std::nullopt};
}

v1::Lease leaseToWrite(std::optional<v1::Lease> existing, const net::IP& ip,
                       std::string_view container_id, std::string_view agent, meta::Time now,
                       const Provenance& from) {
  const bool fresh = !existing;
  v1::Lease written = fresh ? v1::Lease{} : std::move(*existing);
  // A reused Lease keeps its name, while the fields below are overwritten in both cases.
  if (fresh) written.metadata.name = v1::IPtoName(ip);
  written.spec.ip = ip.toString();
  written.spec.for_ = std::string(container_id);
  written.spec.last_assigned = now;
  written.spec.agent = std::string(agent);
  recordProvenance(written, from);
  return written;
}

}  // namespace plova::alloc
