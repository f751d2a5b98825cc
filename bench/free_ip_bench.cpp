// findFreeIP over a network leased full but for its last free address,
// beside the literal search that compares every candidate with every Lease.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apis/plova/v1/lease_extra.h"
#include "alloc/free_ip.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace {

using plova::net::IP;

// 198.18.0.0/prefix: the network, its gateway .1 and the free address.
struct Network {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::vector<plova::v1::Lease> leases;
  std::vector<plova::v1::Range> ranges;
  IP free;
};

constexpr std::uint32_t kBase = (198u << 24) | (18u << 16);

// Every address of the network leased but the last allocatable one (the
// one below the broadcast address), listed in name order as the API server
// lists them.
Network makeNetwork(int prefix) {
  Network n;
  n.base = kBase;
  n.size = 1u << (32 - prefix);
  const std::uint32_t free = n.base + n.size - 2;
  n.free = IP::fromV4(free);
  n.leases.reserve(n.size - 1);
  for (std::uint32_t a = n.base; a < n.base + n.size; ++a) {
    if (a == free) continue;
    plova::v1::Lease lease;
    const IP ip = IP::fromV4(a);
    lease.metadata.name = plova::v1::IPtoName(ip);
    lease.spec.ip = ip.toString();
    lease.spec.for_ = "c-" + std::to_string(a - n.base);
    n.leases.push_back(std::move(lease));
  }
  std::sort(n.leases.begin(), n.leases.end(),
            [](const auto& a, const auto& b) { return a.metadata.name < b.metadata.name; });
  plova::v1::Range range;
  range.metadata.name = "bench";
  range.spec.type = plova::v1::kRangeTypeIPv4;
  range.spec.network = IP::fromV4(n.base).toString() + "/" + std::to_string(prefix);
  range.spec.gateway = IP::fromV4(n.base + 1).toString();
  n.ranges.push_back(std::move(range));
  return n;
}

// The search as first written: every candidate in order, compared with the
// address of every Lease, parsed again for each comparison. One Range
// without sub-ranges, which is what the benchmark feeds it.
std::optional<IP> literalFindFreeIP(std::span<const plova::v1::Lease> leases,
                                    std::span<const plova::v1::Range> ranges) {
  for (const plova::v1::Range& range : ranges) {
    auto network = plova::net::parseCIDR(range.spec.network);
    auto gateway = plova::net::parseIP(range.spec.gateway);
    if (!network || !gateway) return std::nullopt;
    const std::uint32_t first = *network->network().toV4();
    const IP last = IP::fromV4(first | ~*network->maskV4());
    for (std::optional<IP> candidate = network->network(); candidate && *candidate <= last;
         candidate = candidate->next()) {
      if (*candidate == network->network() || *candidate == *gateway || *candidate == last) {
        continue;
      }
      bool taken = false;
      for (const plova::v1::Lease& lease : leases) {
        auto ip = plova::net::parseIP(lease.spec.ip);
        if (ip && *ip == *candidate) {
          taken = true;
          break;
        }
      }
      if (!taken) return *candidate;
    }
  }
  return std::nullopt;
}

const Network& network(int prefix) {
  static std::vector<std::pair<int, Network>> cache;
  for (const auto& [p, n] : cache) {
    if (p == prefix) return n;
  }
  cache.emplace_back(prefix, makeNetwork(prefix));
  return cache.back().second;
}

void BM_FindFreeIP(benchmark::State& state) {
  const Network& n = network(static_cast<int>(state.range(0)));
  auto got = plova::ipam::findFreeIP(n.leases, n.ranges);
  if (!got || !*got || (*got)->ip != n.free) {
    state.SkipWithError("findFreeIP did not return the one free address");
    return;
  }
  for (auto _ : state) {
    auto r = plova::ipam::findFreeIP(n.leases, n.ranges);
    benchmark::DoNotOptimize(r);
  }
  state.counters["leases"] = static_cast<double>(n.leases.size());
}

void BM_LiteralSearch(benchmark::State& state) {
  const Network& n = network(static_cast<int>(state.range(0)));
  auto literal = literalFindFreeIP(n.leases, n.ranges);
  auto real = plova::ipam::findFreeIP(n.leases, n.ranges);
  if (!literal || *literal != n.free || !real || !*real || (*real)->ip != *literal) {
    state.SkipWithError("the literal search and findFreeIP disagree");
    return;
  }
  for (auto _ : state) {
    auto r = literalFindFreeIP(n.leases, n.ranges);
    benchmark::DoNotOptimize(r);
  }
  state.counters["leases"] = static_cast<double>(n.leases.size());
}

// /24 (255 Leases), /20 (4,095) and /16 (65,535).
BENCHMARK(BM_FindFreeIP)->Arg(24)->Arg(20)->Arg(16)->Unit(benchmark::kMicrosecond);
// Quadratic: /16 would take minutes, so it stops at /20 and run.sh
// extrapolates from the measured growth.
BENCHMARK(BM_LiteralSearch)->Arg(24)->Arg(22)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
