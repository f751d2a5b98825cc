// What every API object offers to the registry and to the API client: its
// group/version/kind, its metadata, a deep copy and its JSON form.
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "lib/meta/group_version.h"
#include "lib/meta/json.h"
#include "lib/meta/list_meta.h"
#include "lib/meta/object_meta.h"

namespace plova::scheme {

class Object {
 public:
  virtual ~Object() = default;

  virtual meta::GroupVersionKind groupVersionKind() const = 0;
  virtual void setGroupVersionKind(const meta::GroupVersionKind& gvk) = 0;

  // The object metadata of a single object, the list metadata of a list;
  // null where the kind has none.
  virtual const meta::ObjectMeta* objectMeta() const { return nullptr; }
  virtual meta::ObjectMeta* mutableObjectMeta() { return nullptr; }
  virtual const meta::ListMeta* listMeta() const { return nullptr; }
  virtual meta::ListMeta* mutableListMeta() { return nullptr; }

  // A copy that shares nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

  virtual meta::Json toJson() const = 0;
  // Decodes into this object; on failure it holds whatever was decoded.
  [[nodiscard]] virtual Status fromJson(const meta::Json& value) = 0;
};

}  // namespace plova::scheme
