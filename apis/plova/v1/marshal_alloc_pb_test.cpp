// Marshal allocates its output buffer and nothing else. The global operator
// new of this binary counts calls while counting is on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "apis/plova/v1/lease.pb.h"
#include "apis/plova/v1/range.pb.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// GCC sees the malloc behind this operator new and the free behind the
// operator delete below, and at -O2 takes them for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting.load()) allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace plova::v1 {
namespace {

template <class T>
int allocationsOf(const T& m, std::size_t& size) {
  allocations = 0;
  counting = true;
  auto out = Marshal(m);
  counting = false;
  size = out ? out->size() : 0;
  return allocations.load();
}

meta::ObjectMeta busyMeta() {
  meta::ObjectMeta m;
  m.name = "a-name-long-enough-for-the-heap";
  m.labels = {{"k1", "v1"}, {"k2", "v2"}};
  m.owner_references = {{"v1", "Node", "n1", "u1", true, false}};
  m.finalizers = {"f"};
  m.managed_fields = {{"mgr", "Update", "v1", meta::Time::fromUnix(1), "FieldsV1",
                       meta::Json::parse(R"({"f:spec":{"f:ip":{}},"n":[1.5,2,"s\n"]})"), ""}};
  return m;
}

TEST(MarshalAllocTest, OnlyTheOutputBuffer) {
  LeaseList leases;
  leases.items.emplace();
  for (int i = 0; i < 50; ++i) {
    Lease l;
    l.metadata = busyMeta();
    l.spec = {"10.0.0.5", "container", "cni/plova-ipam/node", meta::Time::fromUnix(1714564800)};
    leases.items->push_back(l);
  }
  RangeList ranges;
  Range r;
  r.metadata = busyMeta();
  r.spec.network = "10.0.0.0/24";
  r.spec.ranges = {AvailableRange{"10.0.0.10", "10.0.0.20"}, std::nullopt};
  ranges.items = {r, r, r};

  std::size_t size = 0;
  EXPECT_EQ(allocationsOf(leases, size), 1);
  EXPECT_GT(size, 10000u);
  EXPECT_EQ(allocationsOf(ranges, size), 1);
  EXPECT_EQ(allocationsOf(r, size), 1);

  // The counter sees allocations: a copy of the list allocates many times.
  allocations = 0;
  counting = true;
  LeaseList copy = leases;
  counting = false;
  EXPECT_GT(allocations.load(), 50);
}

}  // namespace
}  // namespace plova::v1
