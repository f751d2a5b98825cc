/*
 * Keeps message names with their types and file paths with their compressed bytes in two
 * append-only lists under one mutex. Lookups and duplicate checks scan from the front, and
 * registration order is kept.
 */
#include "lib/protowire/registry.h"

namespace plova::protowire {

Registry& Registry::global() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// A null deleter is allowed while the pointer is null, because unique_ptr then never calls it;
// pool() sets both together.
Registry::Registry() : pool_(nullptr, nullptr) {}

Registry::~Registry() = default;

Status Registry::registerType(std::string_view full_name, std::type_index type) {
  std::lock_guard lock(mu_);
  for (const auto& [name, _] : types_) {
    if (name == full_name) return failf("proto: duplicate message name {}", full_name);
  }
  types_.emplace_back(std::string(full_name), type);
  return {};
}

Status Registry::registerFile(std::string_view path, std::span<const unsigned char> gzipped) {
  std::lock_guard lock(mu_);
  for (const auto& [name, _] : files_) {
    if (name == path) return failf("proto: duplicate file {}", path);
  }
  // The path is copied but the bytes are only referenced, so the caller's storage must outlive
  // their use here.
  files_.emplace_back(std::string(path), gzipped);
  return {};
}

std::optional<std::type_index> Registry::type(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, t] : types_) {
    if (name == full_name) return t;
  }
  return std::nullopt;
}

std::span<const unsigned char> Registry::file(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, gzipped] : files_) {
    if (name == path) return gzipped;
  }
  return {};
}

std::vector<std::string> Registry::typeNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, _] : types_) names.push_back(name);
  return names;
}

}  // namespace plova::protowire
