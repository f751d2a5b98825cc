// The JSON form shared by the resources and their lists: type metadata
// inlined, "metadata", then "spec" or "items" always written.
#pragma once

#include <vector>

#include "lib/meta/json.h"
#include "lib/meta/type_meta.h"

namespace plova::v1 {

// Success passes through unchanged; a failure is moved out and rebuilt with `what` added, so the
// inner error keeps its detail.
inline Status withContext(Status st, std::string_view what) {
  if (!st) return fail(std::move(st).error().context(what));
  return st;
}

// Works for a type with `type_meta`, `metadata` and `spec`. The unqualified toJson(obj.spec) is
// found by argument lookup, so a new spec type needs its overload in its own namespace.
template <class T>
meta::Json objectToJson(const T& obj) {
  meta::Json j = meta::Json::object();
  meta::putTypeMeta(j, obj.type_meta);
  j["metadata"] = meta::toJson(obj.metadata);
  j["spec"] = toJson(obj.spec);
  return j;
}

// A key that meta::field does not find leaves its member of `out` as it was, so a caller wanting a
// clean result resets `out` first.
template <class T>
Status objectFromJson(const meta::Json& value, T& out) {
  PLOVA_CHECK(meta::expectObject(value));
  PLOVA_CHECK(meta::readTypeMeta(value, out.type_meta));
  if (const meta::Json* m = meta::field(value, "metadata")) {
    auto st = meta::fromJson(*m, out.metadata);
    if (!st) return fail(std::move(st).error().context("metadata"));
  }
  if (const meta::Json* s = meta::field(value, "spec")) {
    auto st = fromJson(*s, out.spec);
    if (!st) return fail(std::move(st).error().context("spec"));
  }
  return {};
}

template <class L>
meta::Json listToJson(const L& list) {
  meta::Json j = meta::Json::object();
  meta::putTypeMeta(j, list.type_meta);
  j["metadata"] = meta::toJson(list.metadata);
  if (!list.items) {
    j["items"] = nullptr;
  } else {
    meta::Json items = meta::Json::array();
    for (const auto& item : *list.items) items.push_back(item.toJson());
    j["items"] = std::move(items);
  }
  return j;
}

template <class L>
Status listFromJson(const meta::Json& value, L& out) {
  PLOVA_CHECK(meta::expectObject(value));
  PLOVA_CHECK(meta::readTypeMeta(value, out.type_meta));
  if (const meta::Json* m = meta::field(value, "metadata")) {
    auto st = meta::fromJson(*m, out.metadata);
    if (!st) return fail(std::move(st).error().context("metadata"));
  }
  const meta::Json* items = meta::field(value, "items");
  if (items == nullptr) return {};
  if (!items->is_array()) return fail(meta::wrongType("array", *items).context("items"));
  // Replaces earlier items with one default item per array element. A null element then stays a
  // default item and later ones keep their index: [null, {...}] gives two items, the second
  // decoded.
  out.items.emplace(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const meta::Json& item = (*items)[i];
    if (item.is_null()) continue;
    auto st = objectFromJson(item, (*out.items)[i]);
    // The index tells which element failed. Earlier items stay decoded in `out`, later ones stay
    // default.
    if (!st) return fail(std::move(st).error().context(fmt::format("items[{}]", i)));
  }
  return {};
}

}  // namespace plova::v1
