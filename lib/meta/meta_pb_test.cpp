/*
 * Checks the protobuf form of the metadata types against hand-written bytes, then decoding, its
 * error texts and the text form. encode() sizes a buffer with Size() and fills it through
 * marshalBackward(), so the encoding tests also prove that the two agree. bytes() builds expected
 * output and malformed input. A key in those bytes is the field number times 8 plus the wire type,
 * so 0x3A is field 7 with wire type 2.
 */
#include "lib/meta/meta_pb.h"

#include <gtest/gtest.h>

#include <chrono>

namespace plova::meta {
namespace {

using namespace std::chrono;

// The buffer has exactly Size(m) bytes and is filled from its end, so a Size() that is too large
// leaves room at the front and fails the second check.
template <class T>
std::string encode(const T& m) {
  std::string buf(Size(m), '\0');
  protowire::Writer w(buf);
  EXPECT_EQ(marshalBackward(w, m), buf.size());
  EXPECT_EQ(w.room(), 0u);
  return buf;
}

// Takes ints because a value such as 0x8A would be a narrowing error in a braced list of signed
// chars. Zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const Time kNoon = Time::fromUnix(1714564800);  // 2024-05-01T12:00:00Z

ObjectMeta fullObjectMeta() {
  ObjectMeta m;
  m.name = "10-0-0-5";
  m.generate_name = "gen-";
  m.namespace_ = "ns";
  m.self_link = "/apis/x";
  m.uid = "0b4e-uid";
  m.resource_version = "123";
  m.generation = -2;
  m.creation_timestamp = kNoon;
  m.deletion_timestamp = Time();  // present, zero
  m.deletion_grace_period_seconds = 30;
  m.labels = {{"b", "2"}, {"a", ""}};
  m.annotations = {{"note", "wert \xC3\xA4 \xE2\x9C\x93"}};
  m.owner_references = {{"v1", "Node", "n1", "u1", true, std::nullopt},
                        {"v1", "Pod", "", "", {}, false}};
  m.finalizers = {"f1", ""};
  // The second entry has its time and field set absent, the third has them present but zero or
  // null; the round trip must keep the two apart.
  m.managed_fields = {
      {"kubectl", "Apply", "v1", kNoon, "FieldsV1",
       Json::parse(
           R"({"f:spec":{"f:ip":{},".":{}},"k\"\\\n\u0001":[1,-2,2.5,1.0,1e+20,true,null,"x"]})"),
       "status"},
      {"m2", "Update", "", std::nullopt, "", std::nullopt, ""},
      {"m3", "", "", Time(), "", Json(), ""},
  };
  return m;
}

TEST(MetaPbTest, EmptyValuesStillWriteEveryTextAndInteger) {
  EXPECT_EQ(encode(TypeMeta{}), bytes({0x0A, 0, 0x12, 0}));
  // The kind is field 1 and comes first on the wire, though the initializer gives it second.
  EXPECT_EQ(encode(TypeMeta{"v1", "Lease"}),
            bytes({0x0A, 5, 'L', 'e', 'a', 's', 'e', 0x12, 2, 'v', '1'}));
  EXPECT_EQ(encode(ListMeta{}), bytes({0x0A, 0, 0x12, 0, 0x1A, 0}));
  EXPECT_EQ(encode(ListMeta{"", "7", "", 0}), bytes({0x0A, 0, 0x12, 1, '7', 0x1A, 0, 0x20, 0}));
  // The zero creation time is framed with length 0.
  EXPECT_EQ(encode(ObjectMeta{}),
            bytes({0x0A, 0, 0x12, 0, 0x1A, 0, 0x22, 0, 0x2A, 0, 0x32, 0, 0x38, 0, 0x42, 0}));
  EXPECT_EQ(encode(Time()), "");
  // 1714564800 in groups of seven bits, lowest first, is C0 DD C8 B1 06; the zero nanoseconds are
  // still written.
  EXPECT_EQ(encode(kNoon), bytes({0x08, 0xC0, 0xDD, 0xC8, 0xB1, 0x06, 0x10, 0x00}));
}

TEST(MetaPbTest, FullObjectMetaRoundTrips) {
  const ObjectMeta m = fullObjectMeta();
  std::string wire = encode(m);
  // Field 17 takes a two-byte key; the field set is compact JSON.
  EXPECT_NE(wire.find(bytes({0x8A, 0x01})), std::string::npos);
  EXPECT_NE(wire.find(m.managed_fields[0].fields_v1->dump()), std::string::npos);

  ObjectMeta back;
  ASSERT_TRUE(Unmarshal(back, wire));
  EXPECT_EQ(back, m);
  EXPECT_EQ(encode(back), wire);
}

TEST(MetaPbTest, DecodingMergesIntoTheValue) {
  ObjectMeta m;
  m.labels = {{"keep", "1"}};
  m.finalizers = {"first"};
  ObjectMeta add;
  add.name = "n";
  add.labels = {{"new", "2"}};
  add.finalizers = {"second"};
  add.owner_references.resize(1);
  std::string wire = encode(add);
  ASSERT_TRUE(Unmarshal(m, wire));
  // The second pass sets the same label again but appends the finalizer and the owner once more:
  // two labels, three finalizers, two owners.
  ASSERT_TRUE(Unmarshal(m, wire));
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.labels, (std::map<std::string, std::string>{{"keep", "1"}, {"new", "2"}}));
  EXPECT_EQ(m.finalizers, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(m.owner_references.size(), 2u);
}

TEST(MetaPbTest, TimeDecoding) {
  Time t = kNoon;
  ASSERT_TRUE(Unmarshal(t, ""));
  EXPECT_TRUE(t.isZero());
  // Nanoseconds are dropped; unknown fields skipped; the epoch is not zero.
  ASSERT_TRUE(Unmarshal(t, bytes({0x08, 0x00, 0x10, 0xFF, 0x01, 0x18, 0x05})));
  EXPECT_EQ(t, Time::fromUnix(0));
  // Nanoseconds without seconds leave the seconds at 0, which is the epoch and not the zero time.
  ASSERT_TRUE(Unmarshal(t, bytes({0x10, 0x01})));
  EXPECT_EQ(t, Time::fromUnix(0));  // a fresh value, not a merge
}

TEST(MetaPbTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // A failure in a nested message is reported with the inner text alone, without the outer field's
  // name. In "nested owner" the last byte, 0x80, announces another varint byte that the two-byte
  // message does not have.
  const Case kCases[] = {
      {"wrong wire type", bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Name"},
      {"varint as bytes", bytes({0x3A, 0x00}), "proto: wrong wireType = 2 for field Generation"},
      {"end group", bytes({0x0C}), "proto: ObjectMeta: wiretype end group for non-group"},
      {"illegal tag", bytes({0x02, 0x00}), "proto: ObjectMeta: illegal tag 0 (wire type 2)"},
      {"truncated", bytes({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {"nested time", bytes({0x42, 0x02, 0x0A, 0x00}),
       "proto: wrong wireType = 2 for field Seconds"},
      {"nested owner", bytes({0x6A, 0x02, 0x30, 0x80}), "unexpected EOF"},
      {"field set not JSON", bytes({0x8A, 0x01, 0x05, 0x3A, 0x03, 0x0A, 0x01, '{'}),
       "proto: FieldsV1: Raw is not valid JSON"},
      {"unknown wire type 7", bytes({0x7F}), "proto: illegal wireType 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ObjectMeta m;
    auto st = Unmarshal(m, c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  ObjectMeta m;
  // Ten bytes with the continuation bit set carry 70 bits, more than a 64-bit varint can hold, so
  // the key itself overflows.
  EXPECT_TRUE(
      Unmarshal(m, std::string(10, '\xFF') + bytes({0x01})).error().is(kErrIntOverflowGenerated));
}

TEST(MetaPbTest, TextForms) {
  EXPECT_EQ(String(TypeMeta{"ipam.plova.dev/v1", "Lease"}), "{Lease ipam.plova.dev/v1}");
  EXPECT_EQ(String(ListMeta{"", "9", "tok", std::nullopt}), "{ 9 tok <nil>}");
  EXPECT_EQ(String(kNoon), "2024-05-01 12:00:00 +0000 UTC");
  EXPECT_EQ(String(Time()), "0001-01-01 00:00:00 +0000 UTC");
  ObjectMeta m;
  m.name = "n";
  m.labels = {{"a", "1"}, {"b", "2"}};
  m.finalizers = {"x", "y"};
  m.owner_references = {{"v1", "Node", "n1", "u1", true, std::nullopt}};
  // Five empty texts between the name and the generation leave six blanks in a row.
  EXPECT_EQ(String(m),
            "{n      0 0001-01-01 00:00:00 +0000 UTC <nil> <nil> map[a:1 b:2] map[] "
            "[{v1 Node n1 u1 true <nil>}] [x y] []}");
}

}  // namespace
}  // namespace plova::meta
