/*
 * Pins down how a Range converts to and from JSON and what the free accessors return for null
 * pointers. Specs are encoded and compared as dumped text, while JSON text is parsed, decoded with
 * fromJson and then checked field by field or encoded again. Failed decodes are judged by their
 * whole error message. Each test builds its own objects, so order does not matter.
 */
#include "apis/plova/v1/range.h"

#include <gtest/gtest.h>

namespace plova::v1 {
namespace {

using meta::Json;

TEST(RangeTest, EncodesRangesOnlyWhenThereAreAny) {
  using Ranges = std::vector<std::optional<AvailableRange>>;
  struct Case {
    const char* name;
    RangeSpec spec;
    const char* json;
  };
  // Unset ranges and an empty vector both encode to no key at all. In the full case nullopt
  // becomes null and keeps its place, and the empty second address drops the "to" key.
  const Case kCases[] = {
      {"empty", {}, R"({})"},
      {"present but empty ranges", {RangeType(), "", "", Ranges{}}, R"({})"},
      {"full",
       {kRangeTypeIPv4, "198.51.100.0/24", "198.51.100.1",
        Ranges{AvailableRange{"198.51.100.10", "198.51.100.20"}, std::nullopt,
               AvailableRange{"198.51.100.30", ""}}},
       R"({"gateway":"198.51.100.1","network":"198.51.100.0/24",)"
       R"("ranges":[{"from":"198.51.100.10","to":"198.51.100.20"},null,)"
       R"({"from":"198.51.100.30"}],"type":"IPv4"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dumped text is compared, so key order and spacing count as well as values.
    EXPECT_EQ(toJson(c.spec).dump(), c.json);
    Range r;
    r.spec = c.spec;
    // A spec that encodes to {} still appears under its key in the whole object.
    EXPECT_TRUE(r.toJson().contains("spec"));
  }
}

TEST(RangeTest, DecodesNullEntriesInPlace) {
  Range r;
  // The unknown key "extra" must not make decoding fail.
  ASSERT_TRUE(r.fromJson(Json::parse(R"({"apiVersion":"ipam.plova.dev/v1","kind":"Range",
      "metadata":{"name":"r1"},"spec":{"type":"IPv6","network":"203.0.113.0/24",
      "ranges":[null,{"from":"203.0.113.5","to":"203.0.113.9"},null],"extra":1}})")));
  EXPECT_EQ(r.groupVersionKind(), (meta::GroupVersionKind{"ipam.plova.dev", "v1", "Range"}));
  EXPECT_EQ(r.spec.type, RangeType("IPv6"));
  auto ranges = GetRanges(&r.spec);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_FALSE(ranges[0]);
  EXPECT_EQ(GetTo(&*ranges[1]), "203.0.113.9");
  EXPECT_FALSE(ranges[2]);
  EXPECT_EQ(r.toJson()["spec"]["ranges"].dump(),
            R"([null,{"from":"203.0.113.5","to":"203.0.113.9"},null])");

  // Decodes into the already filled r. An empty array gives a set optional holding an empty
  // vector, unlike a missing key.
  ASSERT_TRUE(r.fromJson(Json::parse(R"({"spec":{"ranges":[]}})")));
  ASSERT_TRUE(r.spec.ranges);
  EXPECT_TRUE(r.spec.ranges->empty());
  EXPECT_EQ(r.metadata.name, "");  // decoding replaced the earlier content
}

TEST(RangeTest, BadInputIsAnErrorNamingWhere) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages name the path from the outside in. Indexes start at zero and count null entries, so
  // "x" after a null is ranges[1].
  constexpr Case kCases[] = {
      {R"({"spec":[]})", "decoding Range: spec: expected object, got array"},
      {R"({"spec":{"type":4}})", "decoding Range: spec: type: expected string, got number"},
      {R"({"spec":{"ranges":{}}})", "decoding Range: spec: ranges: expected array, got object"},
      {R"({"spec":{"ranges":[null,"x"]}})",
       "decoding Range: spec: ranges[1]: expected object, got string"},
      {R"({"spec":{"ranges":[{"to":false}]}})",
       "decoding Range: spec: ranges[0]: to: expected string, got boolean"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    Range r;
    auto st = r.fromJson(Json::parse(c.json));
    // Must stop the test here on success, since the next line reads the error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(RangeTest, AccessorsOnAbsentObjectsGiveZeroValues) {
  EXPECT_EQ(GetSpec(static_cast<const Range*>(nullptr)), RangeSpec());
  EXPECT_TRUE(GetItems(static_cast<const RangeList*>(nullptr)).empty());
  EXPECT_TRUE(GetType(nullptr).empty());
  EXPECT_EQ(GetNetwork(nullptr), "");
  EXPECT_EQ(GetGateway(nullptr), "");
  EXPECT_TRUE(GetRanges(nullptr).empty());
  EXPECT_EQ(GetFrom(nullptr), "");
  EXPECT_EQ(GetTo(nullptr), "");
}

}  // namespace
}  // namespace plova::v1
