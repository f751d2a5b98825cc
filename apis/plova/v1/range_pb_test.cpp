/*
 * Pins the exact bytes, the decode errors and the text forms of the range messages. Expected bytes
 * are written out by hand, so a mistake made alike in encoder and decoder still shows. The error
 * cases run from a table through one decoder per message type, and the special length and group
 * errors are checked by identity after it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "apis/plova/v1/range.pb.h"

namespace plova::v1 {
namespace {

// Takes ints so that values above 0x7F can be listed without casts. Zero bytes are kept, where a
// plain string literal would end at them.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(RangePbTest, ExactBytes) {
  EXPECT_EQ(Marshal(AvailableRange{}).value(), "");
  const AvailableRange r{"10.0.0.10", "10.0.0.20"};
  // Two fields of one key byte, one length byte and 9 characters each: 2 * (1 + 1 + 9) = 22.
  EXPECT_EQ(Size(r), 22u);
  // A key is field number * 8 + wire type, and text has wire type 2: field 1 gives 0x0A, field 2
  // gives 0x12.
  EXPECT_EQ(Marshal(r).value(),
            bytes({0x0A, 0x09}) + "10.0.0.10" + bytes({0x12, 0x09}) + "10.0.0.20");

  RangeSpec spec;
  spec.type = kRangeTypeIPv4;
  // Covers an entry with one end missing, an absent entry between present ones, and the other end
  // missing.
  spec.ranges = {AvailableRange{"a", ""}, std::nullopt, AvailableRange{"", "b"}};
  // 0x22 is field 4 with wire type 2. The first and last entries have 3-byte bodies, and the
  // absent one is 0x22 0x00.
  EXPECT_EQ(Marshal(spec).value(),
            bytes({0x0A, 0x04}) + "IPv4" +
                bytes({0x22, 0x03, 0x0A, 0x01, 'a', 0x22, 0x00, 0x22, 0x03, 0x12, 0x01, 'b'}));
  RangeSpec back;
  ASSERT_TRUE(Unmarshal(back, Marshal(spec).value()));
  ASSERT_TRUE(back.ranges);
  ASSERT_EQ(back.ranges->size(), 3u);
  EXPECT_EQ((*back.ranges)[1], AvailableRange{});  // the absent entry comes back empty
  EXPECT_EQ((*back.ranges)[2], (AvailableRange{"", "b"}));
  EXPECT_EQ(back.type, kRangeTypeIPv4);

  // An empty list writes nothing, as an absent one.
  spec.ranges.emplace();
  EXPECT_EQ(Marshal(spec).value(), bytes({0x0A, 0x04}) + "IPv4");
}

TEST(RangePbTest, DecodeErrors) {
  using Decode = std::function<Status(std::string_view)>;
  // Unmarshal is overloaded, so a lambda per type fixes the overload; it also starts each case
  // with a fresh message.
  auto entry = [](std::string_view d) {
    AvailableRange m;
    return Unmarshal(m, d);
  };
  auto spec = [](std::string_view d) {
    RangeSpec m;
    return Unmarshal(m, d);
  };
  auto range = [](std::string_view d) {
    Range m;
    return Unmarshal(m, d);
  };
  auto list = [](std::string_view d) {
    RangeList m;
    return Unmarshal(m, d);
  };
  struct Case {
    const char* name;
    Decode decode;
    std::string input;
    const char* error;
  };
  // A bad wire type is reported from the key alone, so one byte is often enough: 0x1D is 3 * 8 +
  // 5, field 3 with wire type 5. 0x4F is field 9, which no message has, so it reaches the skipping
  // code. The truncated item announces 3 bytes and supplies one.
  const Case kCases[] = {
      {"From", entry, bytes({0x08}), "proto: wrong wireType = 0 for field From"},
      {"To", entry, bytes({0x11}), "proto: wrong wireType = 1 for field To"},
      {"AvailableRange end group", entry, bytes({0x0C}),
       "proto: AvailableRange: wiretype end group for non-group"},
      {"AvailableRange field 0", entry, bytes({0x01}),
       "proto: AvailableRange: illegal tag 0 (wire type 1)"},
      {"Type", spec, bytes({0x08}), "proto: wrong wireType = 0 for field Type"},
      {"Network", spec, bytes({0x10}), "proto: wrong wireType = 0 for field Network"},
      {"Gateway", spec, bytes({0x1D}), "proto: wrong wireType = 5 for field Gateway"},
      {"Ranges", spec, bytes({0x20}), "proto: wrong wireType = 0 for field Ranges"},
      {"RangeSpec end group", spec, bytes({0x24}),
       "proto: RangeSpec: wiretype end group for non-group"},
      {"RangeSpec field 0", spec, bytes({0x02}), "proto: RangeSpec: illegal tag 0 (wire type 2)"},
      {"error inside an entry", spec, bytes({0x22, 0x01, 0x08}),
       "proto: wrong wireType = 0 for field From"},
      {"Range Spec", range, bytes({0x18}), "proto: wrong wireType = 0 for field Spec"},
      {"Range ObjectMeta", range, bytes({0x11}), "proto: wrong wireType = 1 for field ObjectMeta"},
      {"Range end group", range, bytes({0x0C}), "proto: Range: wiretype end group for non-group"},
      {"Range field 0", range, bytes({0x02}), "proto: Range: illegal tag 0 (wire type 2)"},
      {"RangeList Items", list, bytes({0x18}), "proto: wrong wireType = 0 for field Items"},
      {"RangeList ListMeta", list, bytes({0x10}), "proto: wrong wireType = 0 for field ListMeta"},
      {"RangeList TypeMeta", list, bytes({0x08}), "proto: wrong wireType = 0 for field TypeMeta"},
      {"RangeList end group", list, bytes({0x0C}),
       "proto: RangeList: wiretype end group for non-group"},
      {"RangeList field 0", list, bytes({0x02}), "proto: RangeList: illegal tag 0 (wire type 2)"},
      {"unknown wire type 7", list, bytes({0x4F}), "proto: illegal wireType 7"},
      {"truncated item", list, bytes({0x1A, 0x03, 0x1A}), "unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = c.decode(c.input);
    // Stops the test if a case decodes without error, because the next line needs an error to
    // read.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  RangeSpec s;
  // The length is a ten-byte varint: nine 0xFF bytes give 63 one bits and 0x01 gives the last. All
  // 64 bits are set, which is -1 when signed, so it is a negative length and not an overflow.
  auto st = Unmarshal(s, bytes({0x0A}) + std::string(9, '\xFF') + bytes({0x01}));
  EXPECT_TRUE(st.error().is(kErrInvalidLengthRange));
  // 0x0C is field 1 with wire type 4, the end of a group that was not started.
  EXPECT_TRUE(skipRange(bytes({0x0C})).error().is(kErrUnexpectedEndOfGroupRange));
  EXPECT_EQ(skipRange(bytes({0x0E})).error().message(), "proto: illegal wireType 6");
}

TEST(RangePbTest, TextForms) {
  RangeSpec spec;
  EXPECT_EQ(String(spec), "&RangeSpec{Type:,Network:,Gateway:,Ranges:[]*AvailableRange{},}");
  spec.type = kRangeTypeIPv4;
  spec.network = "10.0.0.0/24";
  spec.ranges = {AvailableRange{"10.0.0.10", "10.0.0.20"}, std::nullopt};
  EXPECT_EQ(String(spec),
            "&RangeSpec{Type:IPv4,Network:10.0.0.0/24,Gateway:,Ranges:[]*AvailableRange{"
            "&AvailableRange{From:10.0.0.10,To:10.0.0.20,},nil,},}");
  Range r;
  r.spec = spec;
  // The prefix "&Range{TypeMeta:" is 7 + 9 = 16 characters, and the outermost message keeps its
  // ampersand.
  EXPECT_EQ(String(r).substr(0, 16), "&Range{TypeMeta:");
  EXPECT_NE(String(r).find(",Spec:RangeSpec{Type:IPv4,"), std::string::npos);
  RangeList list;
  list.items = {r};
  // The item and its nested metadata appear without ampersands, and empty type metadata prints as
  // "{ }".
  EXPECT_NE(String(list).find(",Items:[]Range{Range{TypeMeta:{ },ObjectMeta:{"), std::string::npos);
  // A bare nullptr would match each of the pointer overloads equally; the cast chooses one.
  EXPECT_EQ(String(static_cast<const AvailableRange*>(nullptr)), "nil");
}

}  // namespace
}  // namespace plova::v1
