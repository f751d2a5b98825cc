// The cluster as one invocation sees it: the usable Ranges and all Leases
// with a readable address, each in the order the API server listed them.
#pragma once

#include <vector>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "cmd/plova-ipam/context.h"
#include "lib/base/error.h"
#include "lib/kube/context.h"

namespace plova::ipam {

inline constexpr ErrorValue kNoValidRanges{"no valid ranges found"};

// The valid Ranges, in list order. Fails with the client's error unchanged,
// or with kNoValidRanges when none passes.
[[nodiscard]] Result<std::vector<v1::Range>> validRanges(const IPAM& ipam,
                                                         const kube::Context& ctx);

// The Leases whose address parses, in list order. Fails with the
// PluginError {999, "list", client's error text}.
[[nodiscard]] Result<std::vector<v1::Lease>> currentLeases(const IPAM& ipam,
                                                           const kube::Context& ctx);

struct Snapshot {
  std::vector<v1::Lease> leases;
  std::vector<v1::Range> ranges;
};

// validRanges, then currentLeases; the first failure is returned unchanged.
[[nodiscard]] Result<Snapshot> refresh(const IPAM& ipam, const kube::Context& ctx);

}  // namespace plova::ipam
