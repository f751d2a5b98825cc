// The protobuf form of LeaseList, Lease and LeaseSpec (lease.proto, message
// indices 0, 1, 2): size, encoding back to front into an exactly sized
// buffer, decoding in place with fixed error texts, the one-line text form
// and the schema.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "apis/plova/v1/descriptors.h"
#include "apis/plova/v1/lease.h"
#include "lib/base/error.h"
#include "lib/protowire/wire.h"

namespace plova::v1 {

// lease.proto's decode errors.
inline constexpr ErrorValue kErrIntOverflowLease{"proto: integer overflow"};
inline constexpr ErrorValue kErrInvalidLengthLease{
    "proto: negative length found during unmarshaling"};
inline constexpr ErrorValue kErrUnexpectedEndOfGroupLease{"proto: unexpected end of group"};
inline constexpr protowire::Errors kLeaseErrors{kErrIntOverflowLease, kErrInvalidLengthLease,
                                                kErrUnexpectedEndOfGroupLease};

// The size of the unknown field that starts at data[0] with its key.
[[nodiscard]] Result<std::size_t> skipLease(std::string_view data);

// The exact number of bytes Marshal produces; 0 for an absent message.
std::size_t Size(const LeaseList& m);
std::size_t Size(const Lease& m);
std::size_t Size(const LeaseSpec& m);
inline std::size_t Size(const LeaseList* m) { return m ? Size(*m) : 0; }
inline std::size_t Size(const Lease* m) { return m ? Size(*m) : 0; }
inline std::size_t Size(const LeaseSpec* m) { return m ? Size(*m) : 0; }

// A new buffer of exactly Size(m) bytes: the only allocation.
[[nodiscard]] Result<std::string> Marshal(const LeaseList& m);
[[nodiscard]] Result<std::string> Marshal(const Lease& m);
[[nodiscard]] Result<std::string> Marshal(const LeaseSpec& m);

// Encodes into the first Size(m) bytes of `buffer`; returns Size(m).
[[nodiscard]] Result<std::size_t> MarshalTo(const LeaseList& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalTo(const Lease& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalTo(const LeaseSpec& m, std::span<char> buffer);

// Encodes into the last bytes of `buffer`, leaving those before alone;
// returns the count written.
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const LeaseList& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const Lease& m, std::span<char> buffer);
[[nodiscard]] Result<std::size_t> MarshalToSizedBuffer(const LeaseSpec& m, std::span<char> buffer);

// The primitive of the three: writes `m` ending at the writer's position,
// which needs room for Size(m) bytes; returns the count written.
std::size_t marshalBackward(protowire::Writer& w, const LeaseList& m);
std::size_t marshalBackward(protowire::Writer& w, const Lease& m);
std::size_t marshalBackward(protowire::Writer& w, const LeaseSpec& m);

// Decodes into `m` without clearing it first: absent fields keep their
// values, texts are replaced, metadata and specs merge, lists grow. Unknown
// fields are dropped. On error `m` keeps what was filled in.
[[nodiscard]] Status Unmarshal(LeaseList& m, std::string_view data);
[[nodiscard]] Status Unmarshal(Lease& m, std::string_view data);
[[nodiscard]] Status Unmarshal(LeaseSpec& m, std::string_view data);

// "&Lease{TypeMeta:...,ObjectMeta:...,Spec:LeaseSpec{...},}"; "nil" for an
// absent message.
std::string String(const LeaseList* m);
std::string String(const Lease* m);
std::string String(const LeaseSpec* m);
inline std::string String(const LeaseList& m) { return String(&m); }
inline std::string String(const Lease& m) { return String(&m); }
inline std::string String(const LeaseSpec& m) { return String(&m); }

// lease.proto's compressed descriptor and the message's index in it.
MessageDescriptor Descriptor(const LeaseList&);
MessageDescriptor Descriptor(const Lease&);
MessageDescriptor Descriptor(const LeaseSpec&);

}  // namespace plova::v1
