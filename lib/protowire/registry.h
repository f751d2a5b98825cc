// The process-wide registry of protobuf messages: which C++ type answers to
// a message name, and the schema files, kept gzip-compressed as registered.
// Their descriptors are built into one DescriptorPool on first use
// (registry_pool.cpp), so a program that never asks for the pool neither
// decodes them nor links libprotobuf.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace google::protobuf {
class DescriptorPool;
}

namespace plova::protowire {

class Registry {
 public:
  static Registry& global();

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records that the message `full_name` is the C++ type `type`; a name
  // registered twice is an error.
  [[nodiscard]] Status registerType(std::string_view full_name, std::type_index type);
  // Adds a schema file: a gzip-compressed serialized FileDescriptorProto
  // named `path`, kept by reference and not decoded here. A path registered
  // twice is an error.
  [[nodiscard]] Status registerFile(std::string_view path, std::span<const unsigned char> gzipped);

  std::optional<std::type_index> type(std::string_view full_name) const;
  // The compressed descriptor of `path` as registered; empty when unknown.
  std::span<const unsigned char> file(std::string_view path) const;
  // Message names in registration order.
  std::vector<std::string> typeNames() const;

  // Every registered file's schema. Builds the files registered since the
  // last call, in registration order (a file's imports first); the first
  // file that fails (not gzip, not a descriptor, named otherwise inside, an
  // import missing) makes this and every later call fail. Thread-safe, as
  // are lookups in the pool.
  [[nodiscard]] Result<const google::protobuf::DescriptorPool*> pool() const;

 private:
  struct Pool;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::type_index>> types_;
  std::vector<std::pair<std::string, std::span<const unsigned char>>> files_;
  // Made and freed by registry_pool.cpp only, so that this file's object
  // needs nothing of libprotobuf.
  mutable std::unique_ptr<Pool, void (*)(Pool*)> pool_;
};

}  // namespace plova::protowire
