// The protobuf binary wire format: varints, keys, length-delimited fields,
// a back-to-front writer over an exactly sized buffer, a reader with the
// fixed decode errors, and the field skipper.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace plova::protowire {

enum WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The platform's unexpected end of input, shared by every schema file.
inline constexpr ErrorValue kErrUnexpectedEOF{"unexpected EOF"};

// A caller's buffer without room for the message.
inline constexpr ErrorValue kErrShortBuffer{"proto: buffer too small for the message"};

// The three decode errors each schema file carries as values of its own.
struct Errors {
  const ErrorValue& int_overflow;             // "proto: integer overflow"
  const ErrorValue& invalid_length;           // "proto: negative length found during unmarshaling"
  const ErrorValue& unexpected_end_of_group;  // "proto: unexpected end of group"
};

// Bytes a base-128 varint of `v` takes: at least 1.
constexpr std::size_t sizeVarint(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t makeKey(std::uint32_t field, WireType type) {
  return (std::uint64_t{field} << 3) | type;
}

// Size of a length-delimited field with a `payload`-byte body.
constexpr std::size_t sizeField(std::uint32_t field, std::size_t payload) {
  return sizeVarint(makeKey(field, kBytes)) + sizeVarint(payload) + payload;
}
// Size of a varint field.
constexpr std::size_t sizeVarintField(std::uint32_t field, std::uint64_t v) {
  return sizeVarint(makeKey(field, kVarint)) + sizeVarint(v);
}

// Writes from the end of a buffer towards its start. The caller sizes the
// buffer; writing past its start is a programming error (asserted).
class Writer {
 public:
  explicit Writer(std::span<char> buffer)
      : begin_(buffer.data()), pos_(buffer.data() + buffer.size()), end_(pos_) {}

  // Bytes written so far, ending at the buffer's end.
  std::size_t written() const { return static_cast<std::size_t>(end_ - pos_); }
  // Room left before the write position.
  std::size_t room() const { return static_cast<std::size_t>(pos_ - begin_); }

  void putByte(std::uint8_t b) {
    assert(pos_ > begin_);
    *--pos_ = static_cast<char>(b);
  }
  void putBytes(std::string_view bytes) {
    assert(room() >= bytes.size());
    pos_ -= bytes.size();
    if (!bytes.empty()) __builtin_memcpy(pos_, bytes.data(), bytes.size());
  }
  void putVarint(std::uint64_t v) {
    std::size_t n = sizeVarint(v);
    assert(room() >= n);
    pos_ -= n;
    auto* p = reinterpret_cast<unsigned char*>(pos_);
    while (v >= 0x80) {
      *p++ = static_cast<unsigned char>(v | 0x80);
      v >>= 7;
    }
    *p = static_cast<unsigned char>(v);
  }
  void putKey(std::uint32_t field, WireType type) { putVarint(makeKey(field, type)); }

  // Frames the `payload` bytes just written as field `field`.
  void frame(std::uint32_t field, std::size_t payload) {
    putVarint(payload);
    putKey(field, kBytes);
  }
  void putString(std::uint32_t field, std::string_view s) {
    putBytes(s);
    frame(field, s.size());
  }
  void putVarintField(std::uint32_t field, std::uint64_t v) {
    putVarint(v);
    putKey(field, kVarint);
  }
  // Writes a message field: `body(*this)` writes the payload back to front.
  template <class Body>
  void putMessage(std::uint32_t field, Body&& body) {
    std::size_t before = written();
    body(*this);
    frame(field, written() - before);
  }

 private:
  char* begin_;
  char* pos_;
  char* end_;
};

// A field's key as read: the number taken as a signed 32-bit value.
struct Tag {
  std::int32_t field;
  int wire_type;
};

// Reads a message's bytes front to back.
class Reader {
 public:
  Reader(std::string_view data, const Errors& errors) : data_(data), errors_(errors) {}

  bool done() const { return pos_ >= data_.size(); }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

  // A varint of at most 10 bytes; bits beyond the 64th are dropped.
  [[nodiscard]] Result<std::uint64_t> varint();
  [[nodiscard]] Result<Tag> tag();
  // The next key of a field of `message`, refusing end-group keys and field
  // numbers below 1 with the message's fixed texts.
  [[nodiscard]] Result<Tag> fieldTag(std::string_view message);
  // The body of a length-delimited field whose key was just read.
  [[nodiscard]] Result<std::string_view> bytes();
  // The same, after checking that the key is of wire type 2.
  [[nodiscard]] Result<std::string_view> bytesField(const Tag& tag, std::string_view member);
  // A varint value, after checking that the key is of wire type 0.
  [[nodiscard]] Result<std::uint64_t> varintField(const Tag& tag, std::string_view member);
  // Steps over the field whose key starts at `key_at` (a position read
  // earlier), with `skip` telling its size.
  [[nodiscard]] Status skipFrom(std::size_t key_at, Result<std::size_t> (*skip)(std::string_view));

 private:
  std::string_view data_;
  const Errors& errors_;
  std::size_t pos_ = 0;
};

// The total size of the field that starts with its key at data[0], groups
// included. Fixed-size and length-delimited steps are not checked against
// the input: the caller checks the result.
[[nodiscard]] Result<std::size_t> skipField(std::string_view data, const Errors& errors);

// "proto: <message>: wiretype end group for non-group".
Error endGroupError(std::string_view message);
// "proto: <message>: illegal tag <field> (wire type <type>)".
Error illegalTagError(std::string_view message, const Tag& tag);
// "proto: wrong wireType = <type> for field <member>".
Error wrongWireTypeError(std::string_view member, int wire_type);

}  // namespace plova::protowire
