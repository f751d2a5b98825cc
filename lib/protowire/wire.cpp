/*
 * Decodes protobuf wire data. Reader walks one message front to back through a position that moves
 * past what it reads, while skipField measures a field from its key without a Reader. Both take
 * their varints from readVarint, which checks the input's end before each byte. A caller reads a
 * key first, then the body its wire type calls for, or passes the key's start to skipFrom to step
 * over the field.
 */
#include "lib/protowire/wire.h"

#include <limits>

namespace plova::protowire {

namespace {

constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Reads a varint at data[pos], advancing pos.
Result<std::uint64_t> readVarint(std::string_view data, std::size_t& pos, const Errors& errors) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts run 0, 7, ... 63, so a tenth byte is still read, and an eleventh is refused before a
    // shift of 70, undefined on 64 bits. Testing this before the end of input makes ten
    // continuation bytes an overflow, not an EOF.
    if (shift >= 64) return fail(errors.int_overflow);
    if (pos >= data.size()) return fail(kErrUnexpectedEOF);
    auto b = static_cast<std::uint8_t>(data[pos++]);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

Result<std::uint64_t> Reader::varint() { return readVarint(data_, pos_, errors_); }

Result<Tag> Reader::tag() {
  std::uint64_t key = PLOVA_TRY(varint());
  // Key 0x4A (74) gives field 74 >> 3 = 9 and wire type 74 & 7 = 2. The cast can turn a huge key
  // into a negative field number, which fieldTag refuses.
  return Tag{static_cast<std::int32_t>(key >> 3), static_cast<int>(key & 7)};
}

Result<Tag> Reader::fieldTag(std::string_view message) {
  Tag t = PLOVA_TRY(tag());
  if (t.wire_type == kEndGroup) return fail(endGroupError(message));
  if (t.field <= 0) return fail(illegalTagError(message, t));
  return t;
}

Result<std::string_view> Reader::bytesField(const Tag& t, std::string_view member) {
  if (t.wire_type != kBytes) return fail(wrongWireTypeError(member, t.wire_type));
  return bytes();
}

Result<std::uint64_t> Reader::varintField(const Tag& t, std::string_view member) {
  if (t.wire_type != kVarint) return fail(wrongWireTypeError(member, t.wire_type));
  return varint();
}

Result<std::string_view> Reader::bytes() {
  std::uint64_t len = PLOVA_TRY(varint());
  if (len > kMaxInt64) return fail(errors_.invalid_length);
  // Keeps pos_ + len within the int64 range, so the comparison with the input size below cannot
  // wrap.
  if (len > kMaxInt64 - pos_) return fail(errors_.invalid_length);
  if (pos_ + len > data_.size()) return fail(kErrUnexpectedEOF);
  std::string_view body = data_.substr(pos_, len);
  pos_ += len;
  return body;
}

Status Reader::skipFrom(std::size_t key_at, Result<std::size_t> (*skip)(std::string_view)) {
  std::size_t k = PLOVA_TRY(skip(data_.substr(key_at)));
  if (k > kMaxInt64 || k > kMaxInt64 - key_at) return fail(errors_.invalid_length);
  if (key_at + k > data_.size()) return fail(kErrUnexpectedEOF);
  // Counted from the key, not from pos_, because the key has already been read and k includes it.
  pos_ = key_at + k;
  return {};
}

Result<std::size_t> skipField(std::string_view data, const Errors& errors) {
  std::size_t q = 0;
  int depth = 0;
  while (q < data.size()) {
    std::uint64_t key = PLOVA_TRY(readVarint(data, q, errors));
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kVarint:
        PLOVA_CHECK(readVarint(data, q, errors));
        break;
      case kFixed64:
        q += 8;
        break;
      case kBytes: {
        std::uint64_t len = PLOVA_TRY(readVarint(data, q, errors));
        if (len > kMaxInt64) return fail(errors.invalid_length);
        if (len > kMaxInt64 - q) return fail(errors.invalid_length);
        q += len;
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return fail(errors.unexpected_end_of_group);
        --depth;
        break;
      case kFixed32:
        q += 4;
        break;
      default:
        return failf("proto: illegal wireType {}", wire_type);
    }
    if (q > kMaxInt64) return fail(errors.invalid_length);
    // A plain field ends here after one pass; inside a group the loop goes on until the matching
    // depth is back to 0. For 4B 08 01 4C the depth goes 1, 1, 0 and the result is 4.
    if (depth == 0) return q;
  }
  // Reached on empty input, or when the data runs out, or a step jumps past its end, with a group
  // still open.
  return fail(kErrUnexpectedEOF);
}

Error endGroupError(std::string_view message) {
  return Error(fmt::format("proto: {}: wiretype end group for non-group", message));
}

Error illegalTagError(std::string_view message, const Tag& tag) {
  return Error(
      fmt::format("proto: {}: illegal tag {} (wire type {})", message, tag.field, tag.wire_type));
}

Error wrongWireTypeError(std::string_view member, int wire_type) {
  return Error(fmt::format("proto: wrong wireType = {} for field {}", wire_type, member));
}

}  // namespace plova::protowire
