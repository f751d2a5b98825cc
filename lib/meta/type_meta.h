// The type metadata every API object carries inline: apiVersion and kind.
#pragma once

#include <string>

#include "lib/meta/group_version.h"
#include "lib/meta/json.h"

namespace plova::meta {

struct TypeMeta {
  std::string api_version;
  std::string kind;

  GroupVersionKind groupVersionKind() const;
  void setGroupVersionKind(const GroupVersionKind& gvk);

  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

// Writes "apiVersion" and "kind" into `obj` (inlined), each left out when empty.
void putTypeMeta(Json& obj, const TypeMeta& t);
// Reads them from the top level of `obj`.
[[nodiscard]] Status readTypeMeta(const Json& obj, TypeMeta& out);

}  // namespace plova::meta
