// Ranges and Leases as the tests of the allocation rules and of their
// callers write them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"

namespace plova::alloc::testing {

// Nothing is checked here, so a test can build an invalid Range as easily as a valid one;
// std::nullopt in `sub` stands for a null list entry.
inline v1::Range makeRange(std::string name, std::string network, std::string gateway,
                           std::vector<std::optional<v1::AvailableRange>> sub = {},
                           std::string type = "IPv4") {
  v1::Range r;
  r.metadata.name = std::move(name);
  r.spec.type = v1::RangeType(std::move(type));
  r.spec.network = std::move(network);
  r.spec.gateway = std::move(gateway);
  // With no sub-ranges the field is left untouched, the form of a Range that hands out its whole
  // network.
  if (!sub.empty()) r.spec.ranges = std::move(sub);
  return r;
}

// Sets no annotations, so the Lease has no Provenance until a test records one.
inline v1::Lease makeLease(std::string name, std::string ip, std::string for_,
                           std::string agent = "") {
  v1::Lease l;
  l.metadata.name = std::move(name);
  l.spec.ip = std::move(ip);
  l.spec.for_ = std::move(for_);
  l.spec.agent = std::move(agent);
  return l;
}

}  // namespace plova::alloc::testing
