// The schema files of the resources' protobuf form: names, their
// descriptors (serialized FileDescriptorProtos, gzip-compressed, made from
// lease.proto, range.proto and the meta v1 file at build time), and their
// registration in the process-wide protobuf registry.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace plova::v1 {

inline constexpr std::string_view kProtoPackage = "dev.plova.ipam.v1";
inline constexpr std::string_view kLeaseProtoPath = "apis/plova/v1/lease.proto";
inline constexpr std::string_view kRangeProtoPath = "apis/plova/v1/range.proto";
inline constexpr std::string_view kMetaProtoPath =
    "k8s.io/apimachinery/pkg/apis/meta/v1/generated.proto";

std::span<const unsigned char> leaseProtoGz();
std::span<const unsigned char> rangeProtoGz();
std::span<const unsigned char> metaProtoGz();

// A message's schema: its file's compressed descriptor and its index there.
struct MessageDescriptor {
  std::span<const unsigned char> gzipped_file;
  std::array<int, 1> path;
};

// Registers, once, in the process-wide registry: the meta v1 file; the
// messages LeaseList, Lease, LeaseSpec and lease.proto; the messages
// RangeList, Range, RangeSpec, AvailableRange and range.proto. The types'
// module runs it when the program starts; a program that links no protobuf
// function of the types calls it itself. A failure aborts: the embedded
// schema is part of the build. The descriptors are only kept here; they are
// decoded when the registry's pool is first asked for.
void registerProtos();

}  // namespace plova::v1
