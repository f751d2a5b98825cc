// The protobuf form of RangeList, Range, RangeSpec and AvailableRange
// (range.proto, message indices 0 to 3): size, encoding back to front into an exactly sized
// buffer, decoding in place with fixed error texts, the one-line text form
// and the schema.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "apis/plova/v1/descriptors.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/protowire/wire.h"

namespace plova::v1 {

// range.proto's decode errors.
inline constexpr ErrorValue kErrIntOverflowRange{"proto: integer overflow"};
inline constexpr ErrorValue kErrInvalidLengthRange{
    "proto: negative length found during unmarshaling"};
inline constexpr ErrorValue kErrUnexpectedEndOfGroupRange{"proto: unexpected end of group"};
inline constexpr protowire::Errors kRangeErrors{kErrIntOverflowRange, kErrInvalidLengthRange,
                                                kErrUnexpectedEndOfGroupRange};

// The size of the unknown field that starts at data[0] with its key.
[[nodiscard]] Result<std::size_t> skipRange(std::string_view data);

// The exact number of bytes Marshal produces; 0 for an absent message.
std::size_t Size(const RangeList& m);
std::size_t Size(const Range& m);
std::size_t Size(const RangeSpec& m);
std::size_t Size(const AvailableRange& m);
inline std::size_t Size(const RangeList* m) { return m ? Size(*m) : 0; }
inline std::size_t Size(const Range* m) { return m ? Size(*m) : 0; }
inline std::size_t Size(const RangeSpec* m) { return m ? Size(*m) : 0; }
inline std::size_t Size(const AvailableRange* m) { return m ? Size(*m) : 0; }

// A new buffer of exactly Size(m) bytes: the only allocation.
[[nodiscard]] Result<std::string> Marshal(const RangeList& m);
[[nodiscard]] Result<std::string> Marshal(const Range& m);
[[nodiscard]] Result<std::string> Marshal(const RangeSpec& m);
[[nodiscard]] Result<std::string> Marshal(const AvailableRange& m);

// Encodes into the first Size(m) bytes of `buffer`; returns Size(m).
[[nodiscard]] Result<std::size_t> MarshalTo(const RangeList& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalTo(const Range& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalTo(const RangeSpec& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalTo(const AvailableRange& m, std::span<char> buffer);

// Encodes into the last bytes of `buffer`, leaving those before alone;
// returns the count written.
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const RangeList& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const Range& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const RangeSpec& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const AvailableRange& m,
                                                       std::span<char> buffer);

// The primitive of the three: writes `m` ending at the writer's position,
// which needs room for Size(m) bytes; returns the count written.
std::size_t marshalBackward(protowire::Writer& w, const RangeList& m);
std::size_t marshalBackward(protowire::Writer& w, const Range& m);
std::size_t marshalBackward(protowire::Writer& w, const RangeSpec& m);
std::size_t marshalBackward(protowire::Writer& w, const AvailableRange& m);

// Decodes into `m` without clearing it first: absent fields keep their
// values, texts are replaced, metadata and specs merge, lists grow. Unknown
// fields are dropped. On error `m` keeps what was filled in.
[[nodiscard]] Status Unmarshal(RangeList& m, std::string_view data);
[[nodiscard]] Status Unmarshal(Range& m, std::string_view data);
[[nodiscard]] Status Unmarshal(RangeSpec& m, std::string_view data);
[[nodiscard]] Status Unmarshal(AvailableRange& m, std::string_view data);

// "&Range{TypeMeta:...,ObjectMeta:...,Spec:RangeSpec{...},}"; "nil" for an
// absent message.
std::string String(const RangeList* m);
std::string String(const Range* m);
std::string String(const RangeSpec* m);
std::string String(const AvailableRange* m);
inline std::string String(const RangeList& m) { return String(&m); }
inline std::string String(const Range& m) { return String(&m); }
inline std::string String(const RangeSpec& m) { return String(&m); }
inline std::string String(const AvailableRange& m) { return String(&m); }

// range.proto's compressed descriptor and the message's index in it.
MessageDescriptor Descriptor(const RangeList&);
MessageDescriptor Descriptor(const Range&);
MessageDescriptor Descriptor(const RangeSpec&);
MessageDescriptor Descriptor(const AvailableRange&);

}  // namespace plova::v1
