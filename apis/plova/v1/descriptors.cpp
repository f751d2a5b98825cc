/*
 * Hands the embedded schema files and the C++ types of their messages to the process-wide protobuf
 * registry. registerProtos() drives it under a once flag, and each registry call goes through
 * check(), so the first failure ends the process.
 */
#include "apis/plova/v1/descriptors.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <typeindex>
#include <utility>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/protowire/registry.h"

namespace plova::v1 {

namespace {

void check(const Status& st) {
  if (!st) {
    std::fprintf(stderr, "protobuf registration: %s\n", st.error().message().c_str());
    std::abort();
  }
}

}  // namespace

namespace {

void registerFile(std::string_view path, std::span<const unsigned char> gzipped,
                  std::initializer_list<std::pair<std::string_view, std::type_index>> types) {
  auto& registry = protowire::Registry::global();
  // Names are qualified here: "Lease" is registered as "dev.plova.ipam.v1.Lease".
  for (const auto& [name, type] : types) {
    check(registry.registerType(std::string(kProtoPackage) + "." + std::string(name), type));
  }
  check(registry.registerFile(path, gzipped));
}

}  // namespace

void registerProtos() {
  // Later calls do nothing, and concurrent callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    check(protowire::Registry::global().registerFile(kMetaProtoPath, metaProtoGz()));
    // The registry lists type names in the order given here, which the RegisteredSchema test
    // compares.
    registerFile(kLeaseProtoPath, leaseProtoGz(),
                 {{"LeaseList", typeid(LeaseList)},
                  {"Lease", typeid(Lease)},
                  {"LeaseSpec", typeid(LeaseSpec)}});
    registerFile(kRangeProtoPath, rangeProtoGz(),
                 {{"RangeList", typeid(RangeList)},
                  {"Range", typeid(Range)},
                  {"RangeSpec", typeid(RangeSpec)},
                  {"AvailableRange", typeid(AvailableRange)}});
  });
}

}  // namespace plova::v1
