/*
 * Exercises the registry with two small fake types plus the shared RawObject kinds. The tests
 * cover listing and lookup after repeated registration, object creation by kind, and the errors
 * for unknown and conflicting kinds. Each test fills its own Scheme, so no registration carries
 * over between them.
 */
#include "lib/scheme/scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/meta/type_meta.h"
#include "lib/scheme/raw_object.h"

namespace plova::scheme {
namespace {

using ::testing::ElementsAre;

// Each Kind argument yields a separate class with its own type_index, which is what lets the
// registry tell Widget from WidgetList. The argument must be an array with static storage, such as
// the constants below, because a string literal cannot be a template argument of pointer type.
template <const char* Kind>
struct Fake : Object {
  static constexpr const char* kKind = Kind;
  meta::TypeMeta type_meta;
  meta::GroupVersionKind groupVersionKind() const override { return type_meta.groupVersionKind(); }
  void setGroupVersionKind(const meta::GroupVersionKind& gvk) override {
    type_meta.setGroupVersionKind(gvk);
  }
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Fake>(*this); }
  // The JSON methods are stubs: they satisfy the interface and carry no data, so content checks
  // below use a RawObject kind instead.
  meta::Json toJson() const override { return meta::Json::object(); }
  Status fromJson(const meta::Json&) override { return {}; }
};
constexpr char kWidget[] = "Widget";
constexpr char kWidgetList[] = "WidgetList";
using Widget = Fake<kWidget>;
using WidgetList = Fake<kWidgetList>;

const meta::GroupVersion kGV{"example.dev", "v1"};

TEST(SchemeTest, RegistersKindsWithTheSharedOnes) {
  Scheme s;
  ASSERT_TRUE((s.addKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(addSharedKinds(s, kGV));
  // A second filing of the same types is no conflict.
  ASSERT_TRUE((s.addKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(addSharedKinds(s, kGV));

  // The versioned shared kinds and the fakes come back in one sorted list, without duplicates from
  // the second filing.
  EXPECT_THAT(s.kindsFor(kGV),
              ElementsAre("CreateOptions", "DeleteOptions", "GetOptions", "ListOptions",
                          "PatchOptions", "UpdateOptions", "WatchEvent", "Widget", "WidgetList"));
  EXPECT_THAT(s.kindsFor(kUnversioned),
              ElementsAre("APIGroup", "APIGroupList", "APIResourceList", "APIVersions", "Status"));
  // The core group has an empty name and therefore sorts ahead of "example.dev".
  EXPECT_THAT(s.groupVersions(), ElementsAre(kUnversioned, kGV));
  EXPECT_THAT(s.objectKinds<Widget>(), ElementsAre(meta::withKind(kGV, "Widget")));
  EXPECT_TRUE(s.isUnversioned(meta::withKind(kUnversioned, "Status")));
  EXPECT_FALSE(s.isUnversioned(meta::withKind(kGV, "Widget")));
  // Kinds are told apart by their group.
  EXPECT_FALSE(s.recognizes({"coordination.k8s.io", "v1", "Widget"}));
}

TEST(SchemeTest, CreatesEmptyObjectsOfKnownKinds) {
  Scheme s;
  ASSERT_TRUE((s.addKnownTypes<Widget>(kGV)));
  ASSERT_TRUE(addSharedKinds(s, kGV));

  auto w = s.create(meta::withKind(kGV, "Widget"));
  ASSERT_TRUE(w);
  // The cast proves that the factory for this exact C++ type ran, not merely that some object came
  // back.
  EXPECT_NE(dynamic_cast<Widget*>(w->get()), nullptr);
  EXPECT_EQ((*w)->groupVersionKind(), meta::withKind(kGV, "Widget"));

  auto status = s.create(meta::withKind(kUnversioned, "Status"));
  ASSERT_TRUE(status);
  ASSERT_TRUE((*status)->fromJson(meta::Json::parse(
      R"({"kind": "Status", "apiVersion": "v1", "reason": "AlreadyExists", "code": 409})")));
  // RawObject must hand back a field it was given, although no C++ type describes Status here.
  EXPECT_EQ((*status)->toJson()["reason"], "AlreadyExists");

  // Group and kind match a registered entry but the version does not. Lookup needs all three and
  // does not fall back to v1.
  auto missing = s.create({"example.dev", "v2", "Widget"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotRegistered));
  EXPECT_EQ(missing.error().message(),
            "no kind \"Widget\" is registered for version \"example.dev/v2\"");
}

TEST(SchemeTest, ConflictingRegistrationIsAnError) {
  Scheme s;
  ASSERT_TRUE((s.addKnownTypes<Widget>(kGV)));
  // The key is the one already taken by Widget, but the type differs, so this is not treated as a
  // harmless repeat.
  auto st = s.addKnownTypeWithName(meta::withKind(kGV, "Widget"), typeid(WidgetList),
                                   [] { return std::make_unique<WidgetList>(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConflictingRegistration));
  EXPECT_EQ(st.error().message(),
            "double registration of different types for example.dev/v1, Kind=Widget");
  // The first registration stands.
  EXPECT_EQ(s.find(meta::withKind(kGV, "Widget"))->type, std::type_index(typeid(Widget)));

  // A kind among several that fails stops the rest.
  Scheme t;
  // Occupying Widget with RawObject makes the first step of addKnownTypes fail. Its fold then
  // passes the error along without trying WidgetList.
  ASSERT_TRUE(t.addKnownTypeWithName(meta::withKind(kGV, "Widget"), typeid(RawObject),
                                     [] { return std::make_unique<RawObject>(); }));
  EXPECT_FALSE((t.addKnownTypes<Widget, WidgetList>(kGV)));
  EXPECT_FALSE(t.recognizes(meta::withKind(kGV, "WidgetList")));
}

}  // namespace
}  // namespace plova::scheme
