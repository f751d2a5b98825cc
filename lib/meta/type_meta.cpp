/*
 * Converts between the single apiVersion string an object carries and the separate group and
 * version of a GroupVersionKind, and moves both fields to and from JSON.
 */
#include "lib/meta/type_meta.h"

namespace plova::meta {

GroupVersionKind TypeMeta::groupVersionKind() const {
  // The parsed result is a local, so its strings can be moved out.
  GroupVersion gv = GroupVersion::parse(api_version);
  return {std::move(gv.group), std::move(gv.version), kind};
}

void TypeMeta::setGroupVersionKind(const GroupVersionKind& gvk) {
  api_version = gvk.groupVersion().apiVersion();
  kind = gvk.kind;
}

void putTypeMeta(Json& obj, const TypeMeta& t) {
  putString(obj, "apiVersion", t.api_version);
  putString(obj, "kind", t.kind);
}

Status readTypeMeta(const Json& obj, TypeMeta& out) {
  PLOVA_CHECK(readString(obj, "apiVersion", out.api_version));
  PLOVA_CHECK(readString(obj, "kind", out.kind));
  return {};
}

}  // namespace plova::meta
