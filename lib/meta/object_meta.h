// The standard object metadata of an API object (the "metadata" key), with
// its owner references and managed-fields entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/meta/json.h"
#include "lib/meta/time.h"

namespace plova::meta {

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

// Which manager owns which fields; the field set is kept as raw JSON.
struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::optional<Time> time;
  std::string fields_type;  // "FieldsV1"
  std::optional<Json> fields_v1;
  std::string subresource;

  friend bool operator==(const ManagedFieldsEntry&, const ManagedFieldsEntry&) = default;
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  std::int64_t generation = 0;
  // Always written; the zero time as null.
  Time creation_timestamp;
  std::optional<Time> deletion_timestamp;
  std::optional<std::int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  std::vector<ManagedFieldsEntry> managed_fields;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

Json toJson(const OwnerReference& r);
Json toJson(const ManagedFieldsEntry& e);
Json toJson(const ObjectMeta& m);
[[nodiscard]] Status fromJson(const Json& value, OwnerReference& out);
[[nodiscard]] Status fromJson(const Json& value, ManagedFieldsEntry& out);
[[nodiscard]] Status fromJson(const Json& value, ObjectMeta& out);

// A present timestamp (null when zero), left out when absent.
void putOptTime(Json& obj, const char* key, const std::optional<Time>& t);
// Null or a missing key leaves the timestamp absent.
[[nodiscard]] Status readOptTime(const Json& obj, const char* key, std::optional<Time>& out);

}  // namespace plova::meta
