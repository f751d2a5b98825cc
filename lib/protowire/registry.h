// The process-wide registry of protobuf messages: which C++ type answers to
// a message name, and the schema files with their descriptors, kept
// gzip-compressed as registered and built into one DescriptorPool.
#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lib/base/error.h"

namespace plova::protowire {

class Registry {
 public:
  static Registry& global();

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records that the message `full_name` is the C++ type `type`; a name
  // registered twice is an error.
  [[nodiscard]] Status registerType(std::string_view full_name, std::type_index type);
  // Adds a schema file: a gzip-compressed serialized FileDescriptorProto
  // named `path`. The files it imports must have been registered first.
  [[nodiscard]] Status registerFile(std::string_view path, std::span<const unsigned char> gzipped);

  std::optional<std::type_index> type(std::string_view full_name) const;
  // The compressed descriptor of `path` as registered; empty when unknown.
  std::span<const unsigned char> file(std::string_view path) const;
  // Message names in registration order.
  std::vector<std::string> typeNames() const;
  // Every registered file's schema. Lookups are thread-safe.
  const google::protobuf::DescriptorPool& pool() const { return pool_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::type_index>> types_;
  std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
  google::protobuf::DescriptorPool pool_;
};

}  // namespace plova::protowire
