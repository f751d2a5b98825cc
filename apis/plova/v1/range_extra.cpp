/*
 * Registers the Range kinds first and the shared kinds after them, stopping at the first failure.
 */
#include "apis/plova/v1/range_extra.h"

#include "apis/plova/v1/groupversion_info.h"
#include "apis/plova/v1/range.h"

namespace plova::v1 {

Status addRangeTypes(scheme::Scheme& s) {
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  PLOVA_CHECK((s.addKnownTypes<Range, RangeList>(groupVersion())));
  return scheme::addSharedKinds(s, groupVersion());
}

}  // namespace plova::v1
