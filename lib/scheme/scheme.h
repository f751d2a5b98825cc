// The API type registry: which group/version/kinds this program knows, the
// C++ type behind each, and how to make an empty object of one. Filled once
// at start-up; lookups afterwards need no lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "lib/base/error.h"
#include "lib/meta/group_version.h"
#include "lib/scheme/object.h"

namespace plova::scheme {

// A kind registered twice with different types.
inline constexpr ErrorValue kConflictingRegistration{"conflicting type registration"};
// A kind the registry does not know.
inline constexpr ErrorValue kNotRegistered{"kind not registered"};

// The group version of the kinds shared by every API group (Status and the
// discovery kinds): the core group, version "v1".
inline const meta::GroupVersion kUnversioned{"", "v1"};

using Factory = std::function<std::unique_ptr<Object>()>;

struct KnownType {
  meta::GroupVersionKind gvk;
  std::type_index type;
  Factory factory;
  bool unversioned = false;
};

class Scheme {
 public:
  // Registers `type` under `gvk`. The same type again is accepted; another
  // type under a known kind fails with kConflictingRegistration.
  [[nodiscard]] Status addKnownTypeWithName(const meta::GroupVersionKind& gvk, std::type_index type,
                                            Factory factory);

  // Registers each T under its kind name T::kKind in `gv`.
  template <class... Ts>
  [[nodiscard]] Status addKnownTypes(const meta::GroupVersion& gv) {
    Status st;
    ((st = st ? addKnownTypeWithName(meta::withKind(gv, std::string(Ts::kKind)), typeid(Ts),
                                     [] { return std::make_unique<Ts>(); })
              : st),
     ...);
    return st;
  }

  // Registers kinds that every group version shares under kUnversioned.
  [[nodiscard]] Status addUnversionedTypeWithName(const std::string& kind, std::type_index type,
                                                  Factory factory);

  bool recognizes(const meta::GroupVersionKind& gvk) const;
  bool isUnversioned(const meta::GroupVersionKind& gvk) const;
  const KnownType* find(const meta::GroupVersionKind& gvk) const;

  // An empty object of the kind, its apiVersion and kind set.
  [[nodiscard]] Result<std::unique_ptr<Object>> create(const meta::GroupVersionKind& gvk) const;

  // The kind names registered in `gv`, sorted.
  std::vector<std::string> kindsFor(const meta::GroupVersion& gv) const;
  // Every group version holding a kind, sorted.
  std::vector<meta::GroupVersion> groupVersions() const;
  // The kinds a C++ type is registered as.
  std::vector<meta::GroupVersionKind> objectKinds(std::type_index type) const;
  template <class T>
  std::vector<meta::GroupVersionKind> objectKinds() const {
    return objectKinds(typeid(T));
  }

  std::size_t size() const { return types_.size(); }

 private:
  Status add(const meta::GroupVersionKind& gvk, std::type_index type, Factory factory,
             bool unversioned);

  std::map<meta::GroupVersionKind, KnownType> types_;
};

// The kinds the API server uses with every group version: WatchEvent and the
// request option kinds in `gv`, and the unversioned Status, APIVersions,
// APIGroupList, APIGroup and APIResourceList. They are kept as RawObject.
[[nodiscard]] Status addSharedKinds(Scheme& scheme, const meta::GroupVersion& gv);

}  // namespace plova::scheme
