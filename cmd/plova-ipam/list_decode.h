// Decoding of the API server's answer to a list request into a LeaseList or
// RangeList, as the plugin's list path needs it. Errors name the request
// ("unable to decode the answer to GET <path>: ...") or the field
// ("decoding list: decoding LeaseList: items[3]: ...").
#pragma once

#include <string_view>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"

namespace plova::ipam {

// An absent or null "items" decodes as an empty list. The items' managed
// fields are left out: the plugin never reads them, and an update without
// them keeps the server's.
Result<v1::LeaseList> decodeLeaseList(std::string_view body);
Result<v1::RangeList> decodeRangeList(std::string_view body);

// The same, naming `path` (the request's) in errors about the answer's shape.
Result<v1::LeaseList> decodeLeaseList(std::string_view body, std::string_view path);
Result<v1::RangeList> decodeRangeList(std::string_view body, std::string_view path);

// Clears the managed fields of the list's items.
template <class List>
void dropManagedFields(List& list) {
  if (!list.items) return;
  for (auto& item : *list.items) item.metadata.managed_fields.clear();
}

}  // namespace plova::ipam
