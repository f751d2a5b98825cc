#include "lib/protowire/registry.h"

#include <google/protobuf/descriptor.pb.h>

#include "lib/protowire/gzip.h"

namespace plova::protowire {

namespace {

class CollectErrors : public google::protobuf::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const google::protobuf::Message*, ErrorLocation,
                const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename + ": " + element_name + ": " + message;
  }
  std::string text;
};

}  // namespace

Registry& Registry::global() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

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
  if (files_.contains(path)) return failf("proto: duplicate file {}", path);
  auto raw = gunzip(gzipped);
  if (!raw) return fail(std::move(raw).error().context(path));
  google::protobuf::FileDescriptorProto proto;
  if (!proto.ParseFromString(*raw)) return failf("{}: not a serialized FileDescriptorProto", path);
  if (proto.name() != path) return failf("{}: descriptor names the file {}", path, proto.name());
  CollectErrors errors;
  if (pool_.BuildFileCollectingErrors(proto, &errors) == nullptr) {
    return failf("{}: {}", path, errors.text);
  }
  files_.emplace(std::string(path), gzipped);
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
  auto it = files_.find(path);
  return it == files_.end() ? std::span<const unsigned char>() : it->second;
}

std::vector<std::string> Registry::typeNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, _] : types_) names.push_back(name);
  return names;
}

}  // namespace plova::protowire
