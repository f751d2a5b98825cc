/*
 * Copies filled and partly absent resources, then changes the copy and looks for the change in the
 * source. fullLease() builds the same Lease on each call, so a second call gives the expected
 * state of an untouched source. The remaining tests follow absent values through the copy: null
 * pointers, lists without a value and list entries without one.
 */
#include "apis/plova/v1/deepcopy.h"

#include <gtest/gtest.h>

#include "apis/plova/v1/groupversion_info.h"

namespace plova::v1 {
namespace {

Lease fullLease() {
  Lease l;
  l.setGroupVersionKind(meta::withKind(groupVersion(), "Lease"));
  l.metadata.name = "192-0-2-9";
  l.metadata.labels = {{"a", "1"}};
  l.metadata.owner_references = {{"v1", "Node", "n1", "u1", true, std::nullopt}};
  l.metadata.finalizers = {"f"};
  l.metadata.deletion_timestamp = meta::Time::fromUnix(100);
  l.metadata.deletion_grace_period_seconds = 30;
  l.metadata.managed_fields.emplace_back();
  l.metadata.managed_fields[0].manager = "m";
  l.metadata.managed_fields[0].fields_v1 = meta::Json{{"f:spec", meta::Json::object()}};
  // The lease time is 200, apart from the deletion time of 100, so a mix-up of the two would show.
  l.spec = {"192.0.2.9", "ctr-1", "cni/plova-ipam/n1", meta::Time::fromUnix(200)};
  return l;
}

TEST(DeepCopyTest, LeaseCopySharesNothingWithItsSource) {
  const Lease source = fullLease();
  std::unique_ptr<Lease> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);

  // Each write reaches a different kind of nested storage: a map, vectors, optionals and a JSON
  // tree. Storage shared with the source would make the comparison below fail.
  copy->metadata.labels["a"] = "2";
  copy->metadata.owner_references[0].controller = false;
  copy->metadata.finalizers.push_back("g");
  *copy->metadata.deletion_timestamp = meta::Time::fromUnix(101);
  *copy->metadata.deletion_grace_period_seconds = 0;
  (*copy->metadata.managed_fields[0].fields_v1)["f:spec"]["f:ip"] = meta::Json::object();
  *copy->spec.last_assigned = meta::Time::fromUnix(201);
  EXPECT_EQ(source, fullLease());

  Lease target;
  // The source has no annotations, so this entry must be gone afterwards; a copy that merged maps
  // would keep it.
  target.metadata.annotations = {{"stale", "x"}};
  DeepCopyInto(source, target);
  EXPECT_EQ(target, source);

  std::unique_ptr<scheme::Object> obj = DeepCopyObject(&source);
  auto* as_lease = dynamic_cast<Lease*>(obj.get());
  ASSERT_NE(as_lease, nullptr);
  EXPECT_EQ(*as_lease, source);
  EXPECT_EQ(obj->groupVersionKind().kind, "Lease");
  // Renames through the base interface, which must reach the copy's metadata and not the source's.
  obj->mutableObjectMeta()->name = "other";
  EXPECT_EQ(source.metadata.name, "192-0-2-9");
}

TEST(DeepCopyTest, RangeSpecKeepsAbsentEntriesInPlace) {
  RangeSpec source{kRangeTypeIPv4, "192.0.2.0/24", "192.0.2.1",
                   std::vector<std::optional<AvailableRange>>{
                       AvailableRange{"192.0.2.10", "192.0.2.20"}, std::nullopt,
                       AvailableRange{"192.0.2.30", "192.0.2.40"}}};
  RangeSpec copy;
  DeepCopyInto(source, copy);
  ASSERT_TRUE(copy.ranges);
  ASSERT_EQ(copy.ranges->size(), 3u);
  EXPECT_TRUE((*copy.ranges)[0]);
  // The gap stays at index 1; dropping it would move the third entry down.
  EXPECT_FALSE((*copy.ranges)[1]);
  EXPECT_TRUE((*copy.ranges)[2]);
  (*copy.ranges)[0]->from = "192.0.2.11";
  EXPECT_EQ((*source.ranges)[0]->from, "192.0.2.10");

  // The target still holds three entries from the copy above, so an absent list has to clear it.
  RangeSpec without_ranges;
  DeepCopyInto(without_ranges, copy);
  EXPECT_FALSE(copy.ranges);
}

TEST(DeepCopyTest, ListsKeepAbsentAndEmptyItemsApart) {
  RangeList absent;
  absent.metadata.remaining_item_count = 4;
  auto copy = DeepCopy(&absent);
  EXPECT_FALSE(copy->items);
  EXPECT_EQ(copy->metadata.remaining_item_count, 4);

  RangeList empty;
  empty.items.emplace();
  EXPECT_TRUE(DeepCopy(&empty)->items.has_value());
  EXPECT_TRUE(DeepCopy(&empty)->items->empty());

  LeaseList full;
  full.items = std::vector<Lease>{fullLease()};
  auto obj = DeepCopyObject(&full);
  auto& items = *dynamic_cast<LeaseList&>(*obj).items;
  items[0].spec.ip = "192.0.2.10";
  EXPECT_EQ((*full.items)[0].spec.ip, "192.0.2.9");
}

TEST(DeepCopyTest, AbsentSourcesGiveAbsentCopies) {
  // The casts supply the type that picks the template argument or overload, which a bare nullptr
  // cannot do.
  EXPECT_EQ(DeepCopy(static_cast<const Lease*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const RangeSpec*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const Lease*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const RangeList*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace plova::v1
