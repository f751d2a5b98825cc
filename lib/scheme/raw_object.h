// An object of a kind this program does not model field by field: its JSON
// is kept whole, and only apiVersion and kind are read from it.
#pragma once

#include "lib/meta/type_meta.h"
#include "lib/scheme/object.h"

namespace plova::scheme {

class RawObject : public Object {
 public:
  RawObject() = default;
  explicit RawObject(const meta::GroupVersionKind& gvk) { setGroupVersionKind(gvk); }

  meta::GroupVersionKind groupVersionKind() const override { return type_meta_.groupVersionKind(); }
  void setGroupVersionKind(const meta::GroupVersionKind& gvk) override {
    type_meta_.setGroupVersionKind(gvk);
  }
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<RawObject>(*this);
  }
  // The kept JSON with this object's apiVersion and kind.
  meta::Json toJson() const override;
  [[nodiscard]] Status fromJson(const meta::Json& value) override;

  const meta::Json& content() const { return content_; }

 private:
  meta::TypeMeta type_meta_;
  meta::Json content_ = meta::Json::object();
};

}  // namespace plova::scheme
