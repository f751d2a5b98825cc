/*
 * Runs RegisterTypes on fresh schemes and inspects what they then recognize. One test covers full
 * success; the other occupies a kind beforehand to see how far registration gets before it stops.
 */
#include "apis/plova/v1/groupversion_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/scheme/raw_object.h"

namespace plova::v1 {
namespace {

using ::testing::ElementsAre;

TEST(RegisterTypesTest, AddsTheFourKindsAndTheSharedOnes) {
  scheme::Scheme s;
  ASSERT_TRUE(RegisterTypes(s));
  // The list is in name order, not filing order: "CreateOptions" comes first though it belongs to
  // the shared kinds.
  EXPECT_THAT(s.kindsFor(groupVersion()),
              ElementsAre("CreateOptions", "DeleteOptions", "GetOptions", "Lease", "LeaseList",
                          "ListOptions", "PatchOptions", "Range", "RangeList", "UpdateOptions",
                          "WatchEvent"));
  EXPECT_THAT(s.groupVersions(), ElementsAre(scheme::kUnversioned, groupVersion()));
  EXPECT_THAT(s.objectKinds<Lease>(), ElementsAre(meta::withKind(groupVersion(), "Lease")));
  // Kinds are looked up by group as well as name, so a Lease of another group is not recognized.
  EXPECT_FALSE(s.recognizes({"coordination.k8s.io", "v1", "Lease"}));

  auto list = s.create(meta::withKind(groupVersion(), "RangeList"));
  ASSERT_TRUE(list);
  ASSERT_NE(dynamic_cast<RangeList*>(list->get()), nullptr);
  EXPECT_EQ((*list)->toJson()["apiVersion"], "ipam.plova.dev/v1");
  EXPECT_EQ((*list)->toJson()["kind"], "RangeList");
}

// A kind already bound to RawObject makes its later registration under a different type conflict.
// With "LeaseList" taken the first step fails and the Range step never runs; with "Range" taken
// the first step completes and the second fails.
TEST(RegisterTypesTest, StopsAtTheFirstFailingStep) {
  auto raw = [] { return std::make_unique<scheme::RawObject>(); };
  struct Case {
    const char* taken;
    bool first_step_done;
    bool range_registered;
  };
  constexpr Case kCases[] = {
      {"LeaseList", false, false},  // Lease itself was added before
      {"Range", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.taken);
    scheme::Scheme s;
    ASSERT_TRUE(s.addKnownTypeWithName(meta::withKind(groupVersion(), c.taken),
                                       typeid(scheme::RawObject), raw));
    auto st = RegisterTypes(s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(scheme::kConflictingRegistration));
    EXPECT_EQ(st.error().message(),
              std::string("double registration of different types for ipam.plova.dev/v1, Kind=") +
                  c.taken);
    // WatchEvent shows whether the first step reached its end, RangeList whether the second got
    // past Range.
    EXPECT_EQ(s.recognizes(meta::withKind(groupVersion(), "WatchEvent")), c.first_step_done);
    EXPECT_EQ(s.recognizes(meta::withKind(groupVersion(), "RangeList")), c.range_registered);
  }
}

}  // namespace
}  // namespace plova::v1
