// The protobuf form of the metadata types, by the field numbers of the
// Kubernetes meta v1 schema (k8s.io/apimachinery/pkg/apis/meta/v1/
// generated.proto): TypeMeta, ListMeta, ObjectMeta with OwnerReference and
// ManagedFieldsEntry (its field set as FieldsV1 raw JSON), and Time.
//
// As that schema's encoders do, every text and integer member is written
// even when empty or zero; optional members only when present. A zero Time
// encodes to no bytes. Decoding merges into the value given: texts are
// replaced, lists grow, map entries are set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/meta/list_meta.h"
#include "lib/meta/object_meta.h"
#include "lib/meta/time.h"
#include "lib/meta/type_meta.h"
#include "lib/protowire/wire.h"

namespace plova::meta {

// The meta v1 schema file's decode errors.
inline constexpr ErrorValue kErrIntOverflowGenerated{"proto: integer overflow"};
inline constexpr ErrorValue kErrInvalidLengthGenerated{
    "proto: negative length found during unmarshaling"};
inline constexpr ErrorValue kErrUnexpectedEndOfGroupGenerated{"proto: unexpected end of group"};
inline constexpr protowire::Errors kGeneratedErrors{
    kErrIntOverflowGenerated, kErrInvalidLengthGenerated, kErrUnexpectedEndOfGroupGenerated};

// The meta v1 file's field skipper.
[[nodiscard]] Result<std::size_t> skipGenerated(std::string_view data);

// Encoded size in bytes.
std::size_t Size(const TypeMeta& m);
std::size_t Size(const ListMeta& m);
std::size_t Size(const ObjectMeta& m);
std::size_t Size(const OwnerReference& m);
std::size_t Size(const ManagedFieldsEntry& m);
std::size_t Size(const Time& m);

// Writes the encoding so that it ends at the writer's position, which needs
// room for Size(m) bytes; returns the bytes written.
std::size_t marshalBackward(protowire::Writer& w, const TypeMeta& m);
std::size_t marshalBackward(protowire::Writer& w, const ListMeta& m);
std::size_t marshalBackward(protowire::Writer& w, const ObjectMeta& m);
std::size_t marshalBackward(protowire::Writer& w, const OwnerReference& m);
std::size_t marshalBackward(protowire::Writer& w, const ManagedFieldsEntry& m);
std::size_t marshalBackward(protowire::Writer& w, const Time& m);

// Decodes `data` into `m` in place; on error `m` keeps what was filled in.
[[nodiscard]] Status Unmarshal(TypeMeta& m, std::string_view data);
[[nodiscard]] Status Unmarshal(ListMeta& m, std::string_view data);
[[nodiscard]] Status Unmarshal(ObjectMeta& m, std::string_view data);
[[nodiscard]] Status Unmarshal(OwnerReference& m, std::string_view data);
[[nodiscard]] Status Unmarshal(ManagedFieldsEntry& m, std::string_view data);
// A fresh value each time: empty input is the zero time.
[[nodiscard]] Status Unmarshal(Time& m, std::string_view data);

// The field-by-field text form: the values in declaration order, separated
// by blanks, in braces ("{Lease ipam.plova.dev/v1}"); maps as
// "map[k:v k:v]", lists as "[a b]", absent values as "<nil>".
std::string String(const TypeMeta& m);
std::string String(const ListMeta& m);
std::string String(const ObjectMeta& m);
std::string String(const OwnerReference& m);
std::string String(const ManagedFieldsEntry& m);
// "2024-05-01 12:00:00 +0000 UTC".
std::string String(const Time& m);

}  // namespace plova::meta
