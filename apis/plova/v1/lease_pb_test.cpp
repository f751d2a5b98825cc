/*
 * Pins the protobuf form of the Lease messages down to single bytes. The tests compare encodings
 * with handwritten wire data, check where each buffer variant places its output, and decode
 * crafted input to show merging, skipping and the exact error texts. The text form is compared
 * literally as well. In the byte lists a key is the field number times 8 plus the wire type, so
 * 0x0A is field 1 with a length-delimited body.
 */
#include <gtest/gtest.h>

#include <functional>

#include "apis/plova/v1/lease.pb.h"
#include "lib/meta/meta_pb.h"

namespace plova::v1 {
namespace {

// Takes ints so that values above 0x7F need no cast at the call, and appends one by one so that
// zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const meta::Time kNoon = meta::Time::fromUnix(1714564800);  // 2024-05-01T12:00:00Z

TEST(LeasePbTest, ExactBytes) {
  LeaseSpec spec{"10.0.0.5", "", "", std::nullopt};
  // Key, length and 8 characters make 10; the three empty fields add nothing.
  EXPECT_EQ(Size(spec), 10u);
  EXPECT_EQ(Marshal(spec).value(), bytes({0x0A, 0x08}) + "10.0.0.5");
  EXPECT_EQ(Marshal(LeaseSpec{}).value(), "");

  // Empty type and object metadata are written, and the empty spec too.
  const std::string kEmptyTypeMeta = bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00});
  // Two empty texts take two bytes each, hence the length 4.
  const std::string kEmptyObjectMeta =
      bytes({0x12, 0x10, 0x0A, 0, 0x12, 0, 0x1A, 0, 0x22, 0, 0x2A, 0, 0x32, 0, 0x38, 0, 0x42, 0});
  // The parts are 6, 18 and 2 bytes long, 26 in total, which is the item length 0x1A expected in
  // the list below.
  EXPECT_EQ(Marshal(Lease{}).value(), kEmptyTypeMeta + kEmptyObjectMeta + bytes({0x1A, 0x00}));

  Lease l;
  l.spec = {"10.0.0.5", "c", "a", kNoon};
  std::string wire = Marshal(l).value();
  // The spec body is 10 + 3 + 3 + 10 = 26 bytes: the address, two one-letter texts and the time.
  // Its own key and length bring the tail to 28.
  EXPECT_EQ(wire.substr(wire.size() - 28),
            bytes({0x1A, 0x1A, 0x0A, 0x08}) + "10.0.0.5" +
                bytes({0x12, 0x01, 'c', 0x1A, 0x01, 'a', 0x22, 0x08, 0x08, 0xC0, 0xDD, 0xC8, 0xB1,
                       0x06, 0x10, 0x00}));

  LeaseList list;
  list.items = {Lease{}, Lease{}};
  // In each 0x1A, 0x1A pair the first byte is the key of field 3 and the second is the length 26;
  // they are equal by coincidence.
  EXPECT_EQ(Marshal(list).value(), kEmptyTypeMeta + bytes({0x12, 0x06, 0x0A, 0, 0x12, 0, 0x1A, 0}) +
                                       bytes({0x1A, 0x1A}) + Marshal(Lease{}).value() +
                                       bytes({0x1A, 0x1A}) + Marshal(Lease{}).value());
}

TEST(LeasePbTest, MarshalToAndSizedBuffer) {
  const LeaseSpec spec{"10.0.0.5", "", "", std::nullopt};
  // The dots show which bytes the encoder left alone.
  std::string buf(16, '.');
  EXPECT_EQ(MarshalToSizedBuffer(spec, buf).value(), 10u);
  EXPECT_EQ(buf, "......" + Marshal(spec).value());
  buf.assign(16, '.');
  EXPECT_EQ(MarshalTo(spec, buf).value(), 10u);
  EXPECT_EQ(buf, Marshal(spec).value() + "......");

  // One byte less than the 10 needed.
  std::string small(9, '.');
  EXPECT_TRUE(MarshalTo(spec, small).error().is(protowire::kErrShortBuffer));
  EXPECT_TRUE(MarshalToSizedBuffer(spec, small).error().is(protowire::kErrShortBuffer));
  // The size check comes before the first write, so a refused buffer is unchanged.
  EXPECT_EQ(small, ".........");
}

TEST(LeasePbTest, DecodingMergesAndDropsUnknownFields) {
  LeaseSpec spec;
  // Field 1 appears twice, with "a" and then "b"; the later value must win.
  ASSERT_TRUE(Unmarshal(spec, bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'f', 0x0A, 0x01, 'b'})));
  EXPECT_EQ(spec.ip, "b");
  EXPECT_EQ(spec.for_, "f");
  ASSERT_TRUE(Unmarshal(spec, bytes({0x1A, 0x01, 'x'})));
  EXPECT_EQ(spec.ip, "b");  // absent fields keep their values
  EXPECT_EQ(spec.agent, "x");
  // A time field with an empty body gives a present zero time, not an absent one.
  ASSERT_TRUE(Unmarshal(spec, bytes({0x22, 0x00})));
  EXPECT_EQ(spec.last_assigned, meta::Time());

  // The samples use field 9, which LeaseSpec lacks, once per wire type: 0x48 is 9 * 8 + 0. The
  // group also holds 0x08, 0x01, a field 1 that must not be taken for the ip, and an inner group
  // 10 that closes before the outer one.
  const std::string kUnknown[] = {
      bytes({0x48, 0x96, 0x01}),                    // varint
      bytes({0x49}) + std::string(8, 'x'),          // fixed64
      bytes({0x4A, 0x02, 'h', 'i'}),                // bytes
      bytes({0x4D}) + std::string(4, 'x'),          // fixed32
      bytes({0x4B, 0x08, 0x01, 0x53, 0x54, 0x4C}),  // group holding a group
  };
  for (const auto& unknown : kUnknown) {
    LeaseSpec s;
    // The unknown field stands on both sides of a known one, so a skip that stops too early or too
    // late would spoil the ip or fail.
    ASSERT_TRUE(Unmarshal(s, unknown + bytes({0x0A, 0x01, 'z'}) + unknown));
    EXPECT_EQ(s, (LeaseSpec{"z", "", "", std::nullopt}));
  }

  LeaseList list;
  Lease item;
  item.metadata.name = "10-0-0-1";
  list.items = {item};
  const std::string wire = Marshal(list).value();
  LeaseList twice;
  ASSERT_TRUE(Unmarshal(twice, wire));
  // Decoding again without a reset appends, so one item becomes two.
  ASSERT_TRUE(Unmarshal(twice, wire));
  ASSERT_TRUE(twice.items);
  EXPECT_EQ(twice.items->size(), 2u);
  // After a reset the same bytes give back exactly the original list.
  twice.Reset();
  ASSERT_TRUE(Unmarshal(twice, wire));
  EXPECT_EQ(twice, list);
}

TEST(LeasePbTest, DecodeErrors) {
  using Decode = std::function<Status(std::string_view)>;
  // Each call decodes into a fresh message, so no case sees the leftovers of another.
  auto spec = [](std::string_view d) {
    LeaseSpec m;
    return Unmarshal(m, d);
  };
  auto lease = [](std::string_view d) {
    Lease m;
    return Unmarshal(m, d);
  };
  auto list = [](std::string_view d) {
    LeaseList m;
    return Unmarshal(m, d);
  };
  // Nine bytes of 0xFF give 63 one bits and the final 0x01 sets bit 63, which read as a signed
  // 64-bit number is -1.
  const std::string kNegative = std::string(9, '\xFF') + bytes({0x01});
  // Ten continuation bytes already exceed what a 64-bit varint may use, so this fails as an
  // overflow whatever follows.
  const std::string kOverlong = std::string(10, '\x80') + bytes({0x01});
  struct Case {
    const char* name;
    Decode decode;
    std::string input;
    const char* error;
  };
  // Most inputs hold just enough bytes to reach the error. A wrong wire type is reported from the
  // key alone: 0x11 is field 2 with type 1, and no body is needed. The negative field number comes
  // from a key of 2^34 + 2: divided by 8 it is 2^31, which wraps to -2147483648 in 32 bits. Errors
  // inside a nested message keep the inner message's text without a prefix.
  const Case kCases[] = {
      {"IP as varint", spec, bytes({0x08, 0x00}), "proto: wrong wireType = 0 for field IP"},
      {"For as fixed64", spec, bytes({0x11}), "proto: wrong wireType = 1 for field For"},
      {"Agent as fixed32", spec, bytes({0x1D}), "proto: wrong wireType = 5 for field Agent"},
      {"LastAssigned as group", spec, bytes({0x23}),
       "proto: wrong wireType = 3 for field LastAssigned"},
      {"end group", spec, bytes({0x0C}), "proto: LeaseSpec: wiretype end group for non-group"},
      {"field 0", spec, bytes({0x02}), "proto: LeaseSpec: illegal tag 0 (wire type 2)"},
      {"negative field number", spec, bytes({0x82, 0x80, 0x80, 0x80, 0x40}),
       "proto: LeaseSpec: illegal tag -2147483648 (wire type 2)"},
      {"length past the end", spec, bytes({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {"no length", spec, bytes({0x0A}), "unexpected EOF"},
      {"negative length", spec, bytes({0x0A}) + kNegative,
       "proto: negative length found during unmarshaling"},
      {"overlong length", spec, bytes({0x0A}) + kOverlong, "proto: integer overflow"},
      {"overlong key", spec, kOverlong, "proto: integer overflow"},
      {"unknown wire type 6", spec, bytes({0x4E}), "proto: illegal wireType 6"},
      {"unknown field past the end", spec, bytes({0x49, 0x01}), "unexpected EOF"},
      {"unknown group unclosed", spec, bytes({0x4B, 0x08, 0x01}), "unexpected EOF"},
      {"unknown negative length", spec, bytes({0x4A}) + kNegative,
       "proto: negative length found during unmarshaling"},
      {"nested time", spec, bytes({0x22, 0x02, 0x0A, 0x00}),
       "proto: wrong wireType = 2 for field Seconds"},
      {"TypeMeta", lease, bytes({0x08}), "proto: wrong wireType = 0 for field TypeMeta"},
      {"ObjectMeta", lease, bytes({0x10}), "proto: wrong wireType = 0 for field ObjectMeta"},
      {"Spec", lease, bytes({0x18}), "proto: wrong wireType = 0 for field Spec"},
      {"Lease end group", lease, bytes({0x14}), "proto: Lease: wiretype end group for non-group"},
      {"Lease field 0", lease, bytes({0x00}), "proto: Lease: illegal tag 0 (wire type 0)"},
      {"error inside the spec", lease, bytes({0x1A, 0x02, 0x08, 0x00}),
       "proto: wrong wireType = 0 for field IP"},
      {"error inside the metadata", lease, bytes({0x12, 0x02, 0x0A, 0x05}), "unexpected EOF"},
      {"list TypeMeta", list, bytes({0x0D}), "proto: wrong wireType = 5 for field TypeMeta"},
      {"ListMeta", list, bytes({0x10}), "proto: wrong wireType = 0 for field ListMeta"},
      {"Items", list, bytes({0x19}), "proto: wrong wireType = 1 for field Items"},
      {"LeaseList field 0", list, bytes({0x05}), "proto: LeaseList: illegal tag 0 (wire type 5)"},
      {"LeaseList end group", list, bytes({0x1C}),
       "proto: LeaseList: wiretype end group for non-group"},
      {"error inside an item", list, bytes({0x1A, 0x01, 0x0C}),
       "proto: Lease: wiretype end group for non-group"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = c.decode(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  LeaseSpec s;
  auto st = Unmarshal(s, bytes({0x0A}) + kNegative);
  // Compares error identity, not text: a bad length in a Lease message must give the Lease error
  // and not the one from the metadata package.
  EXPECT_TRUE(st.error().is(kErrInvalidLengthLease));
  EXPECT_FALSE(st.error().is(meta::kErrInvalidLengthGenerated));
  EXPECT_TRUE(Unmarshal(s, bytes({0x0A}) + kOverlong).error().is(kErrIntOverflowLease));
  // 0x4C closes group 9 though none was opened.
  EXPECT_TRUE(skipLease(bytes({0x4C})).error().is(kErrUnexpectedEndOfGroupLease));
  EXPECT_TRUE(Unmarshal(s, bytes({0x0A, 0x05})).error().is(protowire::kErrUnexpectedEOF));
}

TEST(LeasePbTest, DecodeErrorKeepsWhatWasFilledIn) {
  LeaseSpec s;
  // The second field claims 5 bytes but only one follows. The ip before it is kept, and for_ stays
  // empty because it is assigned only after a successful read.
  ASSERT_FALSE(Unmarshal(s, bytes({0x0A, 0x01, 'a', 0x12, 0x05, 'x'})));
  EXPECT_EQ(s.ip, "a");
  EXPECT_EQ(s.for_, "");
}

TEST(LeasePbTest, TextForms) {
  EXPECT_EQ(String(LeaseSpec{"10.0.0.5", "", "", std::nullopt}),
            "&LeaseSpec{IP:10.0.0.5,For:,Agent:,LastAssigned:<nil>,}");
  EXPECT_EQ(String(static_cast<const Lease*>(nullptr)), "nil");
  EXPECT_EQ(Size(static_cast<const LeaseList*>(nullptr)), 0u);

  Lease l;
  l.type_meta = {"ipam.plova.dev/v1", "Lease"};
  l.metadata.name = "10-0-0-5";
  l.spec = {"10.0.0.5", "c1", "cni/plova-ipam/n1", kNoon};
  // Unset metadata still prints: empty texts leave runs of blanks, and the zero creation time
  // shows as year 1.
  EXPECT_EQ(String(l),
            "&Lease{TypeMeta:{Lease ipam.plova.dev/v1},"
            "ObjectMeta:{10-0-0-5      0 0001-01-01 00:00:00 +0000 UTC <nil> <nil> map[] map[] "
            "[] [] []},"
            "Spec:LeaseSpec{IP:10.0.0.5,For:c1,Agent:cni/plova-ipam/n1,"
            "LastAssigned:2024-05-01 12:00:00 +0000 UTC,},}");

  LeaseList list;
  list.type_meta.kind = "LeaseList";
  EXPECT_EQ(String(list), "&LeaseList{TypeMeta:{LeaseList },ListMeta:{   <nil>},Items:[]Lease{},}");
  list.items = {Lease{}};
  // Inside the list the item appears as "Lease{", without the "&" it has on its own.
  EXPECT_NE(String(list).find("Items:[]Lease{Lease{TypeMeta:{ },"), std::string::npos);
  // A "&" inside a metadata value: the first one is dropped, as containers show members.
  l.type_meta.kind = "A&B";
  // Only the metadata text loses its "&"; the one before "Lease" is added afterwards and stays.
  EXPECT_TRUE(String(l).starts_with("&Lease{TypeMeta:{AB ipam.plova.dev/v1},"));
}

}  // namespace
}  // namespace plova::v1
