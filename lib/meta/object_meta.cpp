/*
 * Converts object metadata, owner references and managed-fields entries to and from JSON. The
 * toJson functions build an object key by key, and the one for ObjectMeta calls the other two for
 * its list elements. The fromJson functions first require an object, then read known keys in turn,
 * stop at the first failure and ignore unknown keys. Errors gain their path on the way out: each
 * level puts its key or index in front, as in "managedFields[1]: time: ...".
 */
#include "lib/meta/object_meta.h"

namespace plova::meta {

void putOptTime(Json& obj, const char* key, const std::optional<Time>& t) {
  // A zero time becomes null here, and readOptTime takes null as absent, so JSON does not carry
  // the difference between a present zero time and none.
  if (t) obj[key] = toJson(*t);
}

// A missing key returns before `out` is touched, so an earlier value stays; an explicit null
// clears it.
Status readOptTime(const Json& obj, const char* key, std::optional<Time>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  // Decoded into a local first, so a malformed time leaves `out` unchanged.
  Time t;
  auto st = fromJson(*it, t);
  if (!st) return fail(std::move(st).error().context(key));
  out = t;
  return {};
}

namespace {

void putOptBool(Json& obj, const char* key, const std::optional<bool>& b) {
  // Tests for presence, not truth: a present false is written, since it differs from an absent
  // value.
  if (b) obj[key] = *b;
}

// Decodes an array of objects of type T under obj[key].
template <class T>
Status readList(const Json& obj, const char* key, std::vector<T>& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return fail(wrongType("array", *v).context(key));
  // Sized before decoding, so elements start as default values and each can be filled in place by
  // index.
  std::vector<T> result(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // A null element keeps its default value instead of being dropped, so later elements keep
    // their positions: [null, {...}] gives two entries, the first empty.
    if ((*v)[i].is_null()) continue;
    auto st = fromJson((*v)[i], result[i]);
    if (!st) return fail(std::move(st).error().context(fmt::format("{}[{}]", key, i)));
  }
  // Replaces the old list only once the whole array has decoded; a bad element leaves `out` as it
  // was. Unlike the protobuf decoder, this does not append.
  out = std::move(result);
  return {};
}

}  // namespace

// The four texts are written even when empty, unlike those in the other two types, where putString
// leaves empty ones out.
Json toJson(const OwnerReference& r) {
  Json j = {{"apiVersion", r.api_version}, {"kind", r.kind}, {"name", r.name}, {"uid", r.uid}};
  putOptBool(j, "controller", r.controller);
  putOptBool(j, "blockOwnerDeletion", r.block_owner_deletion);
  return j;
}

// Fills `out` directly, so after a failure the members read before the bad key already hold their
// new values.
Status fromJson(const Json& value, OwnerReference& out) {
  PLOVA_CHECK(expectObject(value));
  PLOVA_CHECK(readString(value, "apiVersion", out.api_version));
  PLOVA_CHECK(readString(value, "kind", out.kind));
  PLOVA_CHECK(readString(value, "name", out.name));
  PLOVA_CHECK(readString(value, "uid", out.uid));
  PLOVA_CHECK(readOptBool(value, "controller", out.controller));
  PLOVA_CHECK(readOptBool(value, "blockOwnerDeletion", out.block_owner_deletion));
  return {};
}

Json toJson(const ManagedFieldsEntry& e) {
  Json j = Json::object();
  putString(j, "manager", e.manager);
  putString(j, "operation", e.operation);
  putString(j, "apiVersion", e.api_version);
  putOptTime(j, "time", e.time);
  putString(j, "fieldsType", e.fields_type);
  // Goes by presence, so an empty field set {} is still written.
  if (e.fields_v1) j["fieldsV1"] = *e.fields_v1;
  putString(j, "subresource", e.subresource);
  return j;
}

Status fromJson(const Json& value, ManagedFieldsEntry& out) {
  PLOVA_CHECK(expectObject(value));
  PLOVA_CHECK(readString(value, "manager", out.manager));
  PLOVA_CHECK(readString(value, "operation", out.operation));
  PLOVA_CHECK(readString(value, "apiVersion", out.api_version));
  PLOVA_CHECK(readOptTime(value, "time", out.time));
  PLOVA_CHECK(readString(value, "fieldsType", out.fields_type));
  // The field set must be an object but its content is copied as it is, without a look inside.
  // Null clears the old set, a missing key keeps it.
  if (auto it = value.find("fieldsV1"); it != value.end()) {
    if (it->is_null()) {
      out.fields_v1.reset();
    } else if (!it->is_object()) {
      return fail(wrongType("object", *it).context("fieldsV1"));
    } else {
      out.fields_v1 = *it;
    }
  }
  PLOVA_CHECK(readString(value, "subresource", out.subresource));
  return {};
}

Json toJson(const ObjectMeta& m) {
  Json j = Json::object();
  putString(j, "name", m.name);
  putString(j, "generateName", m.generate_name);
  putString(j, "namespace", m.namespace_);
  putString(j, "selfLink", m.self_link);
  putString(j, "uid", m.uid);
  putString(j, "resourceVersion", m.resource_version);
  putInt64(j, "generation", m.generation);
  j["creationTimestamp"] = toJson(m.creation_timestamp);
  putOptTime(j, "deletionTimestamp", m.deletion_timestamp);
  // A present 0 is written too; testing the number instead of the optional would lose it.
  if (m.deletion_grace_period_seconds) {
    j["deletionGracePeriodSeconds"] = *m.deletion_grace_period_seconds;
  }
  putStringMap(j, "labels", m.labels);
  putStringMap(j, "annotations", m.annotations);
  // An empty list gets no key at all, so a reader cannot tell it from an unset one.
  if (!m.owner_references.empty()) {
    Json refs = Json::array();
    for (const auto& r : m.owner_references) refs.push_back(toJson(r));
    j["ownerReferences"] = std::move(refs);
  }
  putStringList(j, "finalizers", m.finalizers);
  if (!m.managed_fields.empty()) {
    Json entries = Json::array();
    for (const auto& e : m.managed_fields) entries.push_back(toJson(e));
    j["managedFields"] = std::move(entries);
  }
  return j;
}

Status fromJson(const Json& value, ObjectMeta& out) {
  PLOVA_CHECK(expectObject(value));
  PLOVA_CHECK(readString(value, "name", out.name));
  PLOVA_CHECK(readString(value, "generateName", out.generate_name));
  PLOVA_CHECK(readString(value, "namespace", out.namespace_));
  PLOVA_CHECK(readString(value, "selfLink", out.self_link));
  PLOVA_CHECK(readString(value, "uid", out.uid));
  PLOVA_CHECK(readString(value, "resourceVersion", out.resource_version));
  PLOVA_CHECK(readInt64(value, "generation", out.generation));
  // Null gives the zero time, while a missing key leaves the current value. The time decoder does
  // not know which key it reads, so the name is put in front of its error here.
  if (auto it = value.find("creationTimestamp"); it != value.end()) {
    auto st = fromJson(*it, out.creation_timestamp);
    if (!st) return fail(std::move(st).error().context("creationTimestamp"));
  }
  PLOVA_CHECK(readOptTime(value, "deletionTimestamp", out.deletion_timestamp));
  PLOVA_CHECK(
      readOptInt64(value, "deletionGracePeriodSeconds", out.deletion_grace_period_seconds));
  PLOVA_CHECK(readStringMap(value, "labels", out.labels));
  PLOVA_CHECK(readStringMap(value, "annotations", out.annotations));
  PLOVA_CHECK(readList(value, "ownerReferences", out.owner_references));
  PLOVA_CHECK(readStringList(value, "finalizers", out.finalizers));
  PLOVA_CHECK(readList(value, "managedFields", out.managed_fields));
  return {};
}

}  // namespace plova::meta
