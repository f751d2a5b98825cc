/*
 * Feeds decodeListPage literal JSON and checks what the field filter leaves of an item, that the
 * list's own metadata survives it, and which bodies count as empty lists or as failures.
 */
#include "cmd/plova-ipam-agent/follow.h"

#include <gtest/gtest.h>

namespace plova::agent {
namespace {

using nlohmann::json;

// status.metadata repeats a section's name one level down, so a filter that went by name without
// regard to depth would show up here.
const json kPage = json::parse(R"({
  "kind": "PodList",
  "metadata": {"resourceVersion": "77", "continue": "tok", "remainingItemCount": 3},
  "items": [{
    "metadata": {"name": "p", "namespace": "ns", "uid": "u-1", "annotations": {"a": "b"},
                 "labels": {"x": "y"}, "managedFields": [{"manager": "m"}]},
    "spec": {"nodeName": "n", "containers": [{"name": "c"}]},
    "status": {"phase": "Running", "conditions": [{"type": "Ready"}],
               "metadata": {"name": "not the item's"}}
  }]
})");

TEST(DecodeListPageTest, KeepsTheItemsFieldsAskedForAndTheListsOwn) {
  const struct {
    const char* name;
    ItemFields fields;
    json item;
  } cases[] = {
      {"every field", {}, kPage["items"][0]},
      {"a pod's reader",
       {{"metadata", {"name", "namespace", "uid", "annotations"}}, {"status", {"phase"}}},
       json::parse(R"({"metadata": {"name": "p", "namespace": "ns", "uid": "u-1",
                                    "annotations": {"a": "b"}},
                       "status": {"phase": "Running"}})")},
      {"names alone", {{"metadata", {"name"}}}, json::parse(R"({"metadata": {"name": "p"}})")},
      {"a whole section", {{"spec", {}}}, json{{"spec", kPage["items"][0]["spec"]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() writes keys in sorted order, so the list's metadata comes after the items, when the
    // filter has already been at work.
    auto got = decodeListPage("/api/v1/pods", kPage.dump(), c.fields);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["metadata"], kPage["metadata"]);
    ASSERT_EQ((*got)["items"].size(), 1u);
    EXPECT_EQ((*got)["items"][0], c.item);
  }
}

TEST(DecodeListPageTest, EmptyAndBrokenPages) {
  const ItemFields names{{"metadata", {"name"}}};
  for (const char* body : {R"({"metadata": {}})", R"({"items": null})"}) {
    auto got = decodeListPage("/api/v1/nodes", body, names);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ((*got)["items"], json::array());
  }
  // Each fails at another point: items that are an object, text cut off in the middle, and a whole
  // document that is not an object.
  for (const char* body : {R"({"items": {}})", R"({"items": [)", "[]"}) {
    EXPECT_FALSE(decodeListPage("/api/v1/nodes", body, names)) << body;
  }
}

}  // namespace
}  // namespace plova::agent
