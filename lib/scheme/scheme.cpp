/*
 * Maps group/version/kind keys to a C++ type and a factory, and answers lookups from that one map.
 * The registration calls end in add, which inserts a new key, accepts an identical repeat or
 * reports a conflict. Single-kind queries go through find, while the listing queries walk the
 * whole map. Registration has to come first: create fails for a kind that was not added, and the
 * map has no lock to cover lookups during filling.
 */
#include "lib/scheme/scheme.h"

#include <set>

#include "lib/scheme/raw_object.h"

namespace plova::scheme {

Status Scheme::add(const meta::GroupVersionKind& gvk, std::type_index type, Factory factory,
                   bool unversioned) {
  // The group may be empty, because the core group is written that way. Only the kind and the
  // version are required.
  if (gvk.kind.empty() || gvk.version.empty()) {
    return failf("cannot register a type without a kind and version: {}", gvk.text());
  }
  auto it = types_.find(gvk);
  if (it != types_.end()) {
    // The factory takes no part in the comparison, since std::function values cannot be compared.
    // On an accepted repeat the first factory stays and the new one is discarded.
    if (it->second.type == type && it->second.unversioned == unversioned) return {};
    return fail(Error::wrapping(kConflictingRegistration,
                                fmt::format("double registration of different types for {}",
                                            gvk.text())));
  }
  types_.emplace(gvk, KnownType{gvk, type, std::move(factory), unversioned});
  return {};
}

Status Scheme::addKnownTypeWithName(const meta::GroupVersionKind& gvk, std::type_index type,
                                    Factory factory) {
  return add(gvk, type, std::move(factory), false);
}

Status Scheme::addUnversionedTypeWithName(const std::string& kind, std::type_index type,
                                          Factory factory) {
  return add(meta::withKind(kUnversioned, kind), type, std::move(factory), true);
}

// The pointer refers to the map's own node, so adding further kinds later does not invalidate it.
// Null means unknown.
const KnownType* Scheme::find(const meta::GroupVersionKind& gvk) const {
  auto it = types_.find(gvk);
  return it == types_.end() ? nullptr : &it->second;
}

bool Scheme::recognizes(const meta::GroupVersionKind& gvk) const { return find(gvk) != nullptr; }

bool Scheme::isUnversioned(const meta::GroupVersionKind& gvk) const {
  const KnownType* t = find(gvk);
  return t != nullptr && t->unversioned;
}

Result<std::unique_ptr<Object>> Scheme::create(const meta::GroupVersionKind& gvk) const {
  const KnownType* t = find(gvk);
  if (t == nullptr) {
    return fail(Error::wrapping(
        kNotRegistered, fmt::format("no kind \"{}\" is registered for version \"{}\"", gvk.kind,
                                    gvk.groupVersion().apiVersion())));
  }
  // The result is dereferenced at once, so a factory must not return null.
  std::unique_ptr<Object> obj = t->factory();
  // One C++ type can stand behind many kinds, as RawObject does, so the object has to be told
  // which kind it was made for.
  obj->setGroupVersionKind(gvk);
  return obj;
}

std::vector<std::string> Scheme::kindsFor(const meta::GroupVersion& gv) const {
  std::vector<std::string> kinds;
  for (const auto& [gvk, t] : types_) {
    if (gvk.group == gv.group && gvk.version == gv.version) kinds.push_back(gvk.kind);
  }
  return kinds;  // map order: already sorted by kind within a group version
}

std::vector<meta::GroupVersion> Scheme::groupVersions() const {
  // The set removes the repeats that arise when a group version holds several kinds.
  std::set<meta::GroupVersion> gvs;
  for (const auto& [gvk, t] : types_) gvs.insert(gvk.groupVersion());
  return {gvs.begin(), gvs.end()};
}

std::vector<meta::GroupVersionKind> Scheme::objectKinds(std::type_index type) const {
  std::vector<meta::GroupVersionKind> kinds;
  for (const auto& [gvk, t] : types_) {
    if (t.type == type) kinds.push_back(gvk);
  }
  return kinds;
}

Status addSharedKinds(Scheme& scheme, const meta::GroupVersion& gv) {
  static constexpr const char* kVersioned[] = {"WatchEvent",    "ListOptions",   "GetOptions",
                                               "DeleteOptions", "CreateOptions", "UpdateOptions",
                                               "PatchOptions"};
  static constexpr const char* kUnversionedKinds[] = {"Status", "APIVersions", "APIGroupList",
                                                      "APIGroup", "APIResourceList"};
  auto raw = [] { return std::make_unique<RawObject>(); };
  for (const char* kind : kVersioned) {
    PLOVA_CHECK(scheme.addKnownTypeWithName(meta::withKind(gv, kind), typeid(RawObject), raw));
  }
  // These land under kUnversioned whatever gv is. Calling this for a second group version files
  // the same entries again, which add accepts as repeats.
  for (const char* kind : kUnversionedKinds) {
    PLOVA_CHECK(scheme.addUnversionedTypeWithName(kind, typeid(RawObject), raw));
  }
  return {};
}

}  // namespace plova::scheme
