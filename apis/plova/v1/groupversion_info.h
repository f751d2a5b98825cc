// The API group and version of the IPAM resources, and the registration
// builder that adds their kinds to an API type registry.
#pragma once

#include <functional>
#include <vector>

#include "lib/base/error.h"
#include "lib/meta/group_version.h"
#include "lib/scheme/scheme.h"

namespace plova::v1 {

inline constexpr const char* kGroup = "ipam.plova.dev";
inline constexpr const char* kVersion = "v1";
// "ipam.plova.dev/v1".
inline constexpr const char* kAPIVersion = "ipam.plova.dev/v1";

inline meta::GroupVersion groupVersion() { return {kGroup, kVersion}; }

// Registration steps filed in order, run in order by addToScheme.
class SchemeBuilder {
 public:
  using Step = std::function<Status(scheme::Scheme&)>;

  void file(Step step) { steps_.push_back(std::move(step)); }
  // Runs the steps in filing order; the first failure stops the rest.
  [[nodiscard]] Status addToScheme(scheme::Scheme& s) const;

 private:
  std::vector<Step> steps_;
};

// The builder of this group version, its steps filed on first use: Lease and
// LeaseList, then Range and RangeList.
const SchemeBuilder& schemeBuilder();

// Adds Lease, LeaseList, Range and RangeList (and the shared kinds of the
// group version) to `s`; reports the first error met.
[[nodiscard]] Status RegisterTypes(scheme::Scheme& s);

}  // namespace plova::v1
