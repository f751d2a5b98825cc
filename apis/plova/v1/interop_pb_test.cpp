// libprotobuf as the reference peer: a DescriptorPool built from the
// embedded descriptors reads our bytes, and our decoders read its bytes.

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "apis/plova/v1/lease.pb.h"
#include "apis/plova/v1/range.pb.h"
#include "lib/protowire/registry.h"

namespace plova::v1 {
namespace {

namespace gp = google::protobuf;

// The reference points into the registry's pool, so message types come from the registered
// descriptors and not from generated classes.
const gp::DescriptorPool& pool() { return *protowire::Registry::global().pool().value(); }

std::unique_ptr<gp::Message> newMessage(const std::string& name) {
  // Static because a dynamic message depends on its factory, which must outlive it. The factory
  // keeps the prototype; the caller owns the instance made by New().
  static gp::DynamicMessageFactory factory(&pool());
  const gp::Descriptor* d = pool().FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return std::unique_ptr<gp::Message>(factory.GetPrototype(d)->New());
}

// Reflection helpers: set fields by their schema names.
const gp::FieldDescriptor* field(const gp::Message& m, const char* name) {
  const gp::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}
void setString(gp::Message& m, const char* name, const std::string& v) {
  m.GetReflection()->SetString(&m, field(m, name), v);
}
// Leaves an empty string unset. On a field that tracks presence, setString would mark it as set
// and write it with length zero. The spec fills use this one and the meta fills use setString, a
// difference that the byte comparison in checkAgainstLibprotobuf can detect.
void setStringIfAny(gp::Message& m, const char* name, const std::string& v) {
  if (!v.empty()) setString(m, name, v);
}
// MutableMessage creates the submessage if needed, so merely calling this makes the field present,
// even when nothing is set in it afterwards.
gp::Message& child(gp::Message& m, const char* name) {
  return *m.GetReflection()->MutableMessage(&m, field(m, name));
}
gp::Message& added(gp::Message& m, const char* name) {
  return *m.GetReflection()->AddMessage(&m, field(m, name));
}

void fill(gp::Message& m, const meta::Time& t) {
  // The caller has already created the message through child(), so a zero time becomes a present
  // but empty message. A nonzero time sets both fields, nanos explicitly to 0.
  if (t.isZero()) return;
  m.GetReflection()->SetInt64(&m, field(m, "seconds"), t.unixSeconds());
  m.GetReflection()->SetInt32(&m, field(m, "nanos"), 0);
}

void fill(gp::Message& m, const meta::TypeMeta& t) {
  setString(m, "kind", t.kind);
  setString(m, "apiVersion", t.api_version);
}

void fill(gp::Message& m, const meta::ListMeta& l) {
  setString(m, "selfLink", l.self_link);
  setString(m, "resourceVersion", l.resource_version);
  setString(m, "continue", l.continue_);
  // Tests for a value, not for nonzero: the count of 0 in rangeLists() is set, while an absent
  // count leaves the field out.
  if (l.remaining_item_count) {
    m.GetReflection()->SetInt64(&m, field(m, "remainingItemCount"), *l.remaining_item_count);
  }
}

// Plain members are set even when empty or zero, and creationTimestamp is created even for a zero
// time. Optional members are set only when they hold a value.
void fill(gp::Message& m, const meta::ObjectMeta& o) {
  const gp::Reflection* r = m.GetReflection();
  setString(m, "name", o.name);
  setString(m, "generateName", o.generate_name);
  setString(m, "namespace", o.namespace_);
  setString(m, "selfLink", o.self_link);
  setString(m, "uid", o.uid);
  setString(m, "resourceVersion", o.resource_version);
  r->SetInt64(&m, field(m, "generation"), o.generation);
  fill(child(m, "creationTimestamp"), o.creation_timestamp);
  if (o.deletion_timestamp) fill(child(m, "deletionTimestamp"), *o.deletion_timestamp);
  if (o.deletion_grace_period_seconds) {
    r->SetInt64(&m, field(m, "deletionGracePeriodSeconds"), *o.deletion_grace_period_seconds);
  }
  for (const auto* map : {"labels", "annotations"}) {
    // Reflection treats a map field as repeated entry messages with "key" and "value" fields, so
    // each pair is added as one element.
    for (const auto& [k, v] : std::string_view(map) == "labels" ? o.labels : o.annotations) {
      gp::Message& entry = added(m, map);
      setString(entry, "key", k);
      setString(entry, "value", v);
    }
  }
  for (const auto& ref : o.owner_references) {
    gp::Message& e = added(m, "ownerReferences");
    setString(e, "apiVersion", ref.api_version);
    setString(e, "kind", ref.kind);
    setString(e, "name", ref.name);
    setString(e, "uid", ref.uid);
    // An explicit false is set and stays distinct from an absent controller.
    if (ref.controller) e.GetReflection()->SetBool(&e, field(e, "controller"), *ref.controller);
    if (ref.block_owner_deletion) {
      e.GetReflection()->SetBool(&e, field(e, "blockOwnerDeletion"), *ref.block_owner_deletion);
    }
  }
  for (const auto& f : o.finalizers) r->AddString(&m, field(m, "finalizers"), f);
  for (const auto& mf : o.managed_fields) {
    gp::Message& e = added(m, "managedFields");
    setString(e, "manager", mf.manager);
    setString(e, "operation", mf.operation);
    setString(e, "apiVersion", mf.api_version);
    if (mf.time) fill(child(e, "time"), *mf.time);
    setString(e, "fieldsType", mf.fields_type);
    // There are three outcomes: no value leaves fieldsV1 out, a JSON null gives an empty fieldsV1
    // message, and other JSON goes into Raw as its dumped text.
    if (mf.fields_v1) {
      gp::Message& f = child(e, "fieldsV1");
      if (!mf.fields_v1->is_null()) setString(f, "Raw", mf.fields_v1->dump());
    }
    setString(e, "subresource", mf.subresource);
  }
}

void fill(gp::Message& m, const LeaseSpec& s) {
  setStringIfAny(m, "ip", s.ip);
  setStringIfAny(m, "for", s.for_);
  setStringIfAny(m, "agent", s.agent);
  if (s.last_assigned) fill(child(m, "lastAssigned"), *s.last_assigned);
}

void fill(gp::Message& m, const RangeSpec& s) {
  setStringIfAny(m, "type", s.type.value());
  setStringIfAny(m, "network", s.network);
  setStringIfAny(m, "gateway", s.gateway);
  if (!s.ranges) return;
  for (const auto& entry : *s.ranges) {
    // Added before the check for absence, so an absent entry still takes its place as an empty
    // message. The four entries of the first Range in rangeLists() give four elements, of which
    // the second and third look the same.
    gp::Message& e = added(m, "ranges");
    if (!entry) continue;
    setStringIfAny(e, "from", entry->from);
    setStringIfAny(e, "to", entry->to);
  }
}

// The type of o.spec selects the fill overload. A default object still yields three present
// submessages, since child() creates each of them.
template <class T>
void fillObject(gp::Message& m, const T& o) {
  fill(child(m, "type"), o.type_meta);
  fill(child(m, "metadata"), o.metadata);
  fill(child(m, "spec"), o.spec);
}

template <class L>
void fillList(gp::Message& m, const L& l) {
  fill(child(m, "type"), l.type_meta);
  fill(child(m, "metadata"), l.metadata);
  // Absent items and an empty list build the same message, as a repeated field has no presence of
  // its own.
  if (!l.items) return;
  for (const auto& item : *l.items) fillObject(added(m, "items"), item);
}

// libprotobuf's own encoding, with map entries in key order.
std::string deterministic(const gp::Message& m) {
  std::string out;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    // Without this, map entries may be written in any order and comparing bytes would be
    // meaningless.
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// What decoding gives back: absent range entries become empty ones, empty
// lists absent ones.
LeaseList decoded(LeaseList l) {
  if (l.items && l.items->empty()) l.items.reset();
  return l;
}
// Applies the rule at both levels: an empty items list or ranges list becomes absent, and a
// nullopt entry becomes AvailableRange{}. Callers compare decoded results with this form, not with
// the list they encoded.
RangeList decoded(RangeList l) {
  if (l.items && l.items->empty()) l.items.reset();
  if (!l.items) return l;
  for (auto& r : *l.items) {
    if (r.spec.ranges && r.spec.ranges->empty()) r.spec.ranges.reset();
    if (!r.spec.ranges) continue;
    for (auto& e : *r.spec.ranges) {
      if (!e) e.emplace();
    }
  }
  return l;
}

// Reaches several encoding edges: a negative generation takes a ten-byte varint, and the
// 20000-byte annotation needs a three-byte length because two bytes end at 16383. In key order the
// labels run "app", "zone", "ünï", since the bytes of "ü" sort above ASCII only when compared as
// unsigned.
meta::ObjectMeta fullObjectMeta(const std::string& name) {
  meta::ObjectMeta m;
  m.name = name;
  m.generate_name = "g-";
  m.namespace_ = "";
  m.self_link = "/apis/ipam.plova.dev/v1/leases/" + name;
  m.uid = "5f0c9e34-8d0e-4b7e-a1d2-7c3f7d1c2b11";
  m.resource_version = "918273";
  m.generation = -7;
  m.creation_timestamp = meta::Time::fromUnix(1714564800);
  m.deletion_timestamp = meta::Time::fromUnix(0);
  m.deletion_grace_period_seconds = 30;
  m.labels = {{"zone", "b"}, {"app", ""}, {"ünï", "köde"}};
  m.annotations = {{"long", std::string(20000, 'x')}};
  m.owner_references = {{"v1", "Node", "n1", "u1", true, false},
                        {"v1", "Pod", "p", "u2", std::nullopt, std::nullopt}};
  // The empty finalizer must survive as an element of its own; dropping it would shorten the list.
  m.finalizers = {"ipam.plova.dev/keep", ""};
  m.managed_fields = {
      {"plova", "Update", "ipam.plova.dev/v1", meta::Time::fromUnix(1700000000), "FieldsV1",
       meta::Json::parse(
           R"({"f:spec":{".":{},"f:ip":{}},"q\"\\\n\u0007é":[1,-2,2.5,1.0,1e+20,true,null]})"),
       ""},
      {"m2", "Apply", "", meta::Time(), "", meta::Json(), "status"},
      {"m3", "", "", std::nullopt, "", std::nullopt, ""},
  };
  return m;
}

std::vector<std::pair<const char*, LeaseList>> leaseLists() {
  LeaseList full;
  full.type_meta = {"ipam.plova.dev/v1", "LeaseList"};
  full.metadata = {"/sl", "42", "continue-token", -1};
  Lease a;
  a.type_meta = {"ipam.plova.dev/v1", "Lease"};
  a.metadata = fullObjectMeta("10-0-0-5");
  // The 300-byte agent needs a two-byte length, as one byte ends at 127.
  a.spec = {"10.0.0.5", "ctr-ümlaut-✓", std::string(300, 'a'), meta::Time::fromUnix(1714564800)};
  Lease b;
  b.spec.last_assigned = meta::Time();  // present but zero
  // The default Lease at the end must still be encoded as an item, or the decoded list would have
  // two elements.
  full.items = {a, b, Lease{}};

  LeaseList empty_items;
  empty_items.items.emplace();
  return {{"empty", LeaseList{}}, {"present empty items", empty_items}, {"full", full}};
}

std::vector<std::pair<const char*, RangeList>> rangeLists() {
  RangeList full;
  full.type_meta = {"ipam.plova.dev/v1", "RangeList"};
  full.metadata.resource_version = "7";
  full.metadata.remaining_item_count = 0;
  Range a;
  a.metadata = fullObjectMeta("pool-ä");
  a.spec.type = kRangeTypeIPv4;
  a.spec.network = "10.0.0.0/24";
  a.spec.gateway = "10.0.0.1";
  // Covers a full entry, an absent one, an empty one and one with only its upper end set.
  a.spec.ranges = {AvailableRange{"10.0.0.10", "10.0.0.20"}, std::nullopt, AvailableRange{},
                   AvailableRange{"", "10.0.0.250"}};
  Range b;
  b.spec.ranges.emplace();  // empty list
  b.spec.network = std::string(200, '9');
  full.items = {a, b};
  return {{"empty", RangeList{}}, {"full", full}};
}

// Builds the expected message by reflection, then checks both directions: our bytes parsed by
// libprotobuf, and libprotobuf's bytes decoded by Unmarshal. The type name has to match List,
// since fillList looks up fields by name.
template <class List>
void checkAgainstLibprotobuf(const char* name, const List& list, const std::string& type) {
  SCOPED_TRACE(name);
  auto expected = newMessage(type);
  fillList(*expected, list);

  const std::string ours = Marshal(list).value();
  // Size must predict the encoded length exactly.
  EXPECT_EQ(ours.size(), Size(list));
  auto parsed = newMessage(type);
  ASSERT_TRUE(parsed->ParseFromString(ours));
  std::string diff;
  gp::util::MessageDifferencer differ;
  // Has to be set before Compare, which writes the differences into diff while it runs.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(*expected, *parsed)) << diff;
  // Stricter than the field comparison above: field order, map order and the presence of empty
  // values must match too.
  EXPECT_EQ(ours, deterministic(*expected));

  List back;
  ASSERT_TRUE(Unmarshal(back, deterministic(*expected)));
  EXPECT_EQ(back, decoded(list));
  // libprotobuf's fields in a different order decode the same.
  std::string reordered;
  ASSERT_TRUE(expected->SerializeToString(&reordered));
  List back2;
  ASSERT_TRUE(Unmarshal(back2, reordered));
  EXPECT_EQ(back2, decoded(list));
}

TEST(InteropPbTest, LeaseListsAgreeWithLibprotobuf) {
  for (const auto& [name, list] : leaseLists()) {
    checkAgainstLibprotobuf(name, list, "dev.plova.ipam.v1.LeaseList");
  }
}

TEST(InteropPbTest, RangeListsAgreeWithLibprotobuf) {
  for (const auto& [name, list] : rangeLists()) {
    checkAgainstLibprotobuf(name, list, "dev.plova.ipam.v1.RangeList");
  }
}

TEST(InteropPbTest, UnknownFieldsFromANewerSchemaAreDropped) {
  auto msg = newMessage("dev.plova.ipam.v1.LeaseSpec");
  setString(*msg, "ip", "10.0.0.9");
  // The unknown fields cover varint, 64-bit, length-delimited and group encodings, the group
  // holding a 32-bit field. The decoder has to step over each by its wire type, and for the group
  // find the matching end.
  msg->GetReflection()->MutableUnknownFields(msg.get())->AddVarint(9, 300);
  msg->GetReflection()->MutableUnknownFields(msg.get())->AddFixed64(10, 1);
  msg->GetReflection()->MutableUnknownFields(msg.get())->AddLengthDelimited(11, "xyz");
  msg->GetReflection()->MutableUnknownFields(msg.get())->AddGroup(12)->AddFixed32(1, 5);
  LeaseSpec s;
  ASSERT_TRUE(Unmarshal(s, msg->SerializeAsString()));
  EXPECT_EQ(s, (LeaseSpec{"10.0.0.9", "", "", std::nullopt}));
}

TEST(InteropPbTest, RegisteredSchema) {
  auto& registry = protowire::Registry::global();
  // The order is that of the registerProtos() calls, with the Lease messages before the Range
  // ones.
  EXPECT_EQ(registry.typeNames(),
            (std::vector<std::string>{"dev.plova.ipam.v1.LeaseList", "dev.plova.ipam.v1.Lease",
                                      "dev.plova.ipam.v1.LeaseSpec", "dev.plova.ipam.v1.RangeList",
                                      "dev.plova.ipam.v1.Range", "dev.plova.ipam.v1.RangeSpec",
                                      "dev.plova.ipam.v1.AvailableRange"}));
  EXPECT_EQ(registry.type("dev.plova.ipam.v1.Lease"), std::type_index(typeid(Lease)));
  EXPECT_EQ(registry.type("dev.plova.ipam.v1.AvailableRange"),
            std::type_index(typeid(AvailableRange)));

  struct Case {
    MessageDescriptor got;
    std::string_view path;
    const char* message;
  };
  const Case kCases[] = {
      {Descriptor(LeaseList{}), kLeaseProtoPath, "LeaseList"},
      {Descriptor(Lease{}), kLeaseProtoPath, "Lease"},
      {Descriptor(LeaseSpec{}), kLeaseProtoPath, "LeaseSpec"},
      {Descriptor(RangeList{}), kRangeProtoPath, "RangeList"},
      {Descriptor(Range{}), kRangeProtoPath, "Range"},
      {Descriptor(RangeSpec{}), kRangeProtoPath, "RangeSpec"},
      {Descriptor(AvailableRange{}), kRangeProtoPath, "AvailableRange"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // Compares addresses, not contents: the descriptor must refer to the very bytes held by the
    // registry.
    EXPECT_EQ(c.got.gzipped_file.data(), registry.file(c.path).data());
    const gp::FileDescriptor* file = pool().FindFileByName(std::string(c.path));
    ASSERT_NE(file, nullptr);
    // The path's single number indexes the file's top-level messages, so reordering messages in a
    // .proto file without updating it would give another name here.
    EXPECT_EQ(file->message_type(c.got.path[0])->name(), c.message);
    EXPECT_EQ(file->package(), kProtoPackage);
    // Both files import just the meta v1 file, so the pool needs that one to resolve them.
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), kMetaProtoPath);
  }
  const gp::Descriptor* spec = pool().FindMessageTypeByName("dev.plova.ipam.v1.LeaseSpec");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->FindFieldByNumber(4)->json_name(), "lastAssigned");
  // Resolving the field's type across files shows that the import is linked in the pool, beyond
  // being listed by name.
  EXPECT_EQ(spec->FindFieldByNumber(4)->message_type()->full_name(),
            "k8s.io.apimachinery.pkg.apis.meta.v1.Time");
}

}  // namespace
}  // namespace plova::v1
