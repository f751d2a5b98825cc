/*
 * Tests the JSON form of object metadata, with a few checks of list and type metadata. One
 * document with every field set must survive decoding and encoding unchanged. The other tests
 * cover what is left out when empty, what null does, and the exact error text for wrong types.
 * Those texts are compared in full, so a change of wording or of the path in front breaks them.
 */
#include "lib/meta/object_meta.h"

#include <gtest/gtest.h>

#include "lib/meta/list_meta.h"
#include "lib/meta/type_meta.h"

namespace plova::meta {
namespace {

// Metadata as an API server returns it, every field set.
const char* kFullMeta = R"({
  "name": "192-0-2-9", "generateName": "lease-", "namespace": "ns", "selfLink": "/x",
  "uid": "2f1c", "resourceVersion": "812", "generation": 3,
  "creationTimestamp": "2024-05-01T12:00:00Z",
  "deletionTimestamp": "2024-05-02T12:00:00Z", "deletionGracePeriodSeconds": 0,
  "labels": {"a": "1"}, "annotations": {"b": "2"},
  "ownerReferences": [{"apiVersion": "v1", "kind": "Node", "name": "n1", "uid": "u1",
                       "controller": false, "blockOwnerDeletion": true}],
  "finalizers": ["f1", "f2"],
  "managedFields": [{"manager": "curl", "operation": "Update", "apiVersion": "ipam.plova.dev/v1",
                     "time": "2024-05-01T12:00:00Z", "fieldsType": "FieldsV1",
                     "fieldsV1": {"f:spec": {".": {}, "f:ip": {}}}, "subresource": "status"}],
  "unknownKey": {"ignored": true}
})";

TEST(ObjectMetaTest, RoundTripsEveryField) {
  Json in = Json::parse(kFullMeta);
  ObjectMeta m;
  auto st = fromJson(in, m);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.generation, 3);
  ASSERT_TRUE(m.deletion_grace_period_seconds);
  // Zero and, below, false are chosen on purpose: both must stay present and not be taken for
  // absent values.
  EXPECT_EQ(*m.deletion_grace_period_seconds, 0);
  ASSERT_EQ(m.owner_references.size(), 1u);
  EXPECT_EQ(m.owner_references[0].controller, std::optional<bool>(false));
  ASSERT_EQ(m.managed_fields.size(), 1u);
  EXPECT_EQ(m.managed_fields[0].fields_v1->dump(), R"({"f:spec":{".":{},"f:ip":{}}})");

  // The decoder ignores the unknown key and so cannot write it back; without it, input and output
  // must be equal.
  in.erase("unknownKey");
  EXPECT_EQ(toJson(m), in);
}

TEST(ObjectMetaTest, EmptyMetaLeavesOutAllButCreationTimestamp) {
  EXPECT_EQ(toJson(ObjectMeta{}), Json::parse(R"({"creationTimestamp": null})"));
  // A present but zero deletion timestamp is written as null.
  ObjectMeta m;
  m.deletion_timestamp = Time();
  EXPECT_EQ(toJson(m)["deletionTimestamp"], nullptr);
  // List metadata has no key that is written even when empty, unlike the creation time of object
  // metadata, so its result is an empty object.
  EXPECT_EQ(toJson(ListMeta{}), Json::object());
  Json obj = Json::object();
  putTypeMeta(obj, TypeMeta{});
  EXPECT_EQ(obj, Json::object());
}

// Starts from a default value, so the nulls must neither fail as wrong types nor leave a trace:
// the null creation time ends as the zero time, the null deletion time as no time.
TEST(ObjectMetaTest, NullMeansAbsent) {
  ObjectMeta m;
  auto st = fromJson(Json::parse(R"({"name": null, "creationTimestamp": null,
      "deletionTimestamp": null, "labels": null, "finalizers": null})"),
                     m);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m, ObjectMeta{});
}

TEST(ObjectMetaTest, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The path reads from the outside in, and array indexes count from 0: the empty first entry of
  // managedFields decodes, so the bad time is reported at [1]. 18446744073709551615 is an integer,
  // but above the signed 64-bit maximum of 9223372036854775807, hence a range error and not a type
  // error. "2024-05-01" is a valid date but fails because the time of day is required.
  constexpr Case kCases[] = {
      {R"([])", "expected object, got array"},
      {R"({"name": 5})", "name: expected string, got number"},
      {R"({"generation": "3"})", "generation: expected integer, got string"},
      {R"({"generation": 1.5})", "generation: expected integer, got number"},
      {R"({"generation": 18446744073709551615})",
       "generation: number out of range for a 64-bit integer"},
      {R"({"creationTimestamp": "yesterday"})",
       "creationTimestamp: invalid time \"yesterday\": not in RFC 3339 form"},
      {R"({"deletionTimestamp": 7})", "deletionTimestamp: expected string, got number"},
      {R"({"labels": {"a": 1}})", "labels: a: expected string, got number"},
      {R"({"finalizers": "f"})", "finalizers: expected array, got string"},
      {R"({"ownerReferences": [{"controller": "yes"}]})",
       "ownerReferences[0]: controller: expected boolean, got string"},
      {R"({"managedFields": [{}, {"time": "2024-05-01"}]})",
       "managedFields[1]: time: invalid time \"2024-05-01\": not in RFC 3339 form"},
      {R"({"managedFields": [{"fieldsV1": "x"}]})",
       "managedFields[0]: fieldsV1: expected object, got string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    ObjectMeta m;
    auto st = fromJson(Json::parse(c.json), m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  // The same naming of the field holds for list metadata, whose count must be a JSON integer and
  // not digits in a string.
  ListMeta l;
  auto st = fromJson(Json::parse(R"({"remainingItemCount": "1"})"), l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remainingItemCount: expected integer, got string");
}

TEST(TypeMetaTest, SplitsApiVersionIntoGroupAndVersion) {
  TypeMeta t{"ipam.plova.dev/v1", "Lease"};
  EXPECT_EQ(t.groupVersionKind(), (GroupVersionKind{"ipam.plova.dev", "v1", "Lease"}));
  // With an empty group the joined text is the version alone, with no slash in front, and
  // splitting "v1" again must give the empty group back.
  t.setGroupVersionKind({"", "v1", "Status"});
  EXPECT_EQ(t.api_version, "v1");
  EXPECT_EQ(t.groupVersionKind().group, "");
  EXPECT_EQ(t.groupVersionKind().text(), "v1, Kind=Status");
}

}  // namespace
}  // namespace plova::meta
