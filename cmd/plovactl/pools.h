// plovactl pools: how full each Range is, and on request which Leases hold
// its addresses. Built from one listing of the Ranges and Leases; only the
// command itself does I/O.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "alloc/usage.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::ctl {

// A Lease as the pool view prints it.
struct PoolLease {
  std::string name{};
  std::string ip{};
  std::string container{};
  std::string agent{};
  std::string node{};      // from the agent; empty when it names none
  std::string pod{};       // the ipam.plova.dev/pod annotation
  std::string assigned{};  // lastAssigned in RFC 3339, empty when unset
  friend bool operator==(const PoolLease&, const PoolLease&) = default;
};

struct PoolRow {
  alloc::RangeUsage usage{};
  // The Leases counted in usage.used, by address (filled on request only).
  std::vector<PoolLease> leases{};
};

struct PoolQuery {
  std::vector<std::string> names{};  // the Ranges to show; all when empty
  bool leases = false;
  std::string node{};  // with leases: only those written by this node
};

// The valid Ranges in list order, narrowed to `names`. A name that no Range
// has, or whose Range is not valid, is an error.
Result<std::vector<PoolRow>> poolRows(std::span<const v1::Range> ranges,
                                      std::span<const v1::Lease> leases, const PoolQuery& query);

// Floor of 100 * used / size to `decimals` places, as an integer count of
// hundredths (decimals 2) or tenths (1); a Range with nothing to hand out
// counts as full.
std::uint64_t usedPercentScaled(const alloc::RangeUsage& u, int decimals);

// Columns NAME, NETWORK, GATEWAY, SIZE, USED, FREE, USED%; with `leases`
// also, after a blank line, RANGE, NAME, IP, CONTAINER, NODE, POD, ASSIGNED.
// Empty cells show "-".
std::string renderPools(std::span<const PoolRow> rows, bool leases);

// A list of objects with name, network, gateway, size, used, free and
// usedPercent (floored to two places); with `leases` also "leases", a list
// of objects with name, ip, container, agent, node, pod and assigned.
nlohmann::json poolsToJson(std::span<const PoolRow> rows, bool leases);

// The command with its flags; it reads the root's "kubeconfig" setting.
std::shared_ptr<cmd::Command> poolsCommand();

}  // namespace plova::ctl
