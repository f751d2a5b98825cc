/*
 * Files one registration step per resource and runs them against a caller's scheme.
 */
#include "apis/plova/v1/groupversion_info.h"

#include "apis/plova/v1/lease_extra.h"
#include "apis/plova/v1/range_extra.h"

namespace plova::v1 {

Status SchemeBuilder::addToScheme(scheme::Scheme& s) const {
  // Nothing is undone on failure: kinds added by earlier steps stay in the scheme.
  for (const auto& step : steps_) PLOVA_CHECK(step(s));
  return {};
}

const SchemeBuilder& schemeBuilder() {
  static const SchemeBuilder builder = [] {
    SchemeBuilder b;
    b.file(addLeaseTypes);
    b.file(addRangeTypes);
    return b;
  }();
  return builder;
}

Status RegisterTypes(scheme::Scheme& s) { return schemeBuilder().addToScheme(s); }

}  // namespace plova::v1
