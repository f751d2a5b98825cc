/*
 * Checks the wire helpers against hand-written bytes: what Writer produces, what Reader accepts or
 * refuses, and the sizes skipField reports. Varints are written into the tail of a buffer and read
 * back from there. The error tables compare whole message texts, so rewording an error breaks
 * them.
 */
#include "lib/protowire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace plova::protowire {
namespace {

constexpr ErrorValue kOverflow{"proto: integer overflow"};
constexpr ErrorValue kInvalidLength{"proto: negative length found during unmarshaling"};
constexpr ErrorValue kEndOfGroup{"proto: unexpected end of group"};
// Errors holds references, so the three values must outlive it; at namespace scope they do.
constexpr Errors kErrors{kOverflow, kInvalidLength, kEndOfGroup};

// Builds input from integers so that zero bytes stay in the string, where a conversion from a C
// string would stop at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WireTest, VarintsRoundTripAtEveryWidth) {
  // Most values come in pairs around a width change: 127 and 128 take one and two bytes, 16383 and
  // 16384 two and three, 2^35 - 1 and 2^35 five and six. The last two take nine and ten.
  const std::uint64_t kValues[] = {
      0, 1, 127, 128, 16383, 16384, (1ull << 35) - 1, 1ull << 35, ~0ull >> 1, ~0ull};
  for (std::uint64_t v : kValues) {
    SCOPED_TRACE(v);
    // Two guard bytes plus the ten that the longest varint needs; the Writer is given only the
    // last ten.
    std::string buf(12, '\x55');
    Writer w(std::span<char>(buf).subspan(2));
    w.putVarint(v);
    ASSERT_EQ(w.written(), sizeVarint(v));
    EXPECT_EQ(buf.substr(0, 2), "\x55\x55");  // nothing before the encoding
    Reader r(std::string_view(buf).substr(buf.size() - w.written()), kErrors);
    EXPECT_EQ(r.varint().value(), v);
    EXPECT_TRUE(r.done());
  }
  EXPECT_EQ(sizeVarint(127), 1u);
  EXPECT_EQ(sizeVarint(128), 2u);
  EXPECT_EQ(sizeVarint(~0ull), 10u);
  std::string b(2, '\0');
  Writer w(b);
  w.putVarint(300);
  // 300 has the low seven bits 0x2C, stored as 0xAC with the continuation bit, and 300 >> 7 = 2
  // follows.
  EXPECT_EQ(b, bytes({0xAC, 0x02}));
}

TEST(WireTest, WriterFramesNestedMessagesBackToFront) {
  // The inner field takes 1 + 1 + 2 = 4 bytes and the outer one 1 + 1 + 4 = 6, so a correct writer
  // leaves no room.
  std::string buf(sizeField(3, sizeField(1, 2)), '\0');
  Writer w(buf);
  w.putMessage(3, [](Writer& inner) { inner.putString(1, "ab"); });
  EXPECT_EQ(w.room(), 0u);
  // Written in reverse: "ab", length 2, key 0x0A (1 << 3 | 2), then length 4 and key 0x1A (3 << 3
  // | 2).
  EXPECT_EQ(buf, bytes({0x1A, 0x04, 0x0A, 0x02, 'a', 'b'}));
}

TEST(WireTest, ReaderErrors) {
  struct Case {
    const char* name;
    std::string input;
    bool as_bytes;  // read a length-delimited body rather than a varint
    const char* error;
  };
  // The last two cases hit different checks in bytes(). Nine 0xFF and 0x01 make a length with all
  // 64 bits set, above the int64 maximum. Eight 0xFF and 0x7F make exactly that maximum, which
  // passes the first check but fails the second, since pos_ is already 9.
  const Case kCases[] = {
      {"empty", "", false, "unexpected EOF"},
      {"unfinished varint", bytes({0x80, 0x80}), false, "unexpected EOF"},
      {"eleven bytes", std::string(10, '\x80') + bytes({0x01}), false, "proto: integer overflow"},
      {"ten continuation bytes", std::string(10, '\xFF'), false, "proto: integer overflow"},
      {"length past the end", bytes({0x05, 'a', 'b'}), true, "unexpected EOF"},
      {"negative length", std::string(9, '\xFF') + bytes({0x01}), true,
       "proto: negative length found during unmarshaling"},
      {"end overflows", std::string(8, '\xFF') + bytes({0x7F}), true,
       "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reader r(c.input, kErrors);
    Error e = c.as_bytes ? r.bytes().error() : r.varint().error();
    EXPECT_EQ(e.message(), c.error);
  }
  // Reader keeps only a view, so the input needs a named string that outlives it.
  const std::string overflow = std::string(10, '\x80') + bytes({0x01});
  Reader r(overflow, kErrors);
  EXPECT_TRUE(r.varint().error().is(kOverflow));
}

TEST(WireTest, VarintDropsBitsBeyondTheSixtyFourth) {
  // Ten bytes whose last carries bits 63..69: only bit 63 is kept.
  std::string in = std::string(9, '\x80') + bytes({0x7F});
  Reader r(in, kErrors);
  EXPECT_EQ(r.varint().value(), 1ull << 63);
}

TEST(WireTest, SkipperSizesEveryWireTypeAndGroups) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t size;
  };
  // Trailing bytes show that the size stops at the field's end. In the nested case 4B and 53 open
  // two groups, 0A 00 is an empty field, 54 and 4C close them, and the final 08 is not counted,
  // giving 6. The last case is key, length byte and 127 claimed bytes: 129.
  const Case kCases[] = {
      {"varint", bytes({0x48, 0x96, 0x01, 0xFF}), 3},
      {"fixed64", bytes({0x49}) + std::string(8, 'x') + "tail", 9},
      {"bytes", bytes({0x4A, 0x02, 'h', 'i', 0x00}), 4},
      {"fixed32", bytes({0x4D}) + std::string(4, 'x'), 5},
      {"group", bytes({0x4B, 0x08, 0x01, 0x4C, 0x00}), 4},
      {"nested groups", bytes({0x4B, 0x53, 0x0A, 0x00, 0x54, 0x4C, 0x08}), 6},
      // Unchecked against the input: the caller compares with its length.
      {"fixed64 past the end", bytes({0x49, 0x01}), 9},
      {"bytes past the end", bytes({0x4A, 0x7F}), 129},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipField(c.input, kErrors).value(), c.size);
  }
}

TEST(WireTest, SkipperErrors) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // In "group past the end" the fixed64 step moves the offset from 2 to 10 in a three-byte input,
  // so the loop ends with the group still open.
  const Case kCases[] = {
      {"wire type 6", bytes({0x4E}), "proto: illegal wireType 6"},
      {"wire type 7", bytes({0x4F}), "proto: illegal wireType 7"},
      {"end group at depth 0", bytes({0x4C}), "proto: unexpected end of group"},
      {"group never closed", bytes({0x4B, 0x08, 0x01}), "unexpected EOF"},
      {"group past the end", bytes({0x4B, 0x49, 0x00}), "unexpected EOF"},
      {"unfinished varint value", bytes({0x48, 0x80}), "unexpected EOF"},
      {"overlong varint value", bytes({0x48}) + std::string(10, '\x80'), "proto: integer overflow"},
      {"negative length", bytes({0x4A}) + std::string(9, '\xFF') + bytes({0x01}),
       "proto: negative length found during unmarshaling"},
      {"empty", "", "unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipField(c.input, kErrors).error().message(), c.error);
  }
}

TEST(WireTest, SkipFromChecksTheSkippedFieldAgainstTheInput) {
  // The unary plus turns the lambda into the plain function pointer skipFrom takes. It cannot
  // capture, which works because kErrors is at namespace scope.
  auto skip = +[](std::string_view d) { return skipField(d, kErrors); };
  std::string in = bytes({0x4A, 0x01, 'x', 0x08});
  Reader r(in, kErrors);
  ASSERT_EQ(r.tag().value().field, 9);
  ASSERT_TRUE(r.skipFrom(0, skip));
  // Key, length and one body byte: the reader now stands on 0x08, the next key.
  EXPECT_EQ(r.position(), 3u);

  std::string past = bytes({0x49, 0x01});
  Reader r2(past, kErrors);
  ASSERT_TRUE(r2.tag());
  // skipField reports 9 for this two-byte input without failing; the error comes from skipFrom's
  // comparison with the input size.
  EXPECT_EQ(r2.skipFrom(0, skip).error().message(), "unexpected EOF");
}

TEST(WireTest, MessageErrorTexts) {
  EXPECT_EQ(endGroupError("LeaseSpec").message(),
            "proto: LeaseSpec: wiretype end group for non-group");
  EXPECT_EQ(illegalTagError("Range", Tag{0, 2}).message(),
            "proto: Range: illegal tag 0 (wire type 2)");
  EXPECT_EQ(wrongWireTypeError("LastAssigned", 0).message(),
            "proto: wrong wireType = 0 for field LastAssigned");
}

}  // namespace
}  // namespace plova::protowire
