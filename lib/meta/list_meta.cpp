/*
 * Maps list metadata to and from a JSON object, leaving empty strings out and reading absent keys
 * as no change.
 */
#include "lib/meta/list_meta.h"

namespace plova::meta {

Json toJson(const ListMeta& m) {
  Json j = Json::object();
  putString(j, "selfLink", m.self_link);
  putString(j, "resourceVersion", m.resource_version);
  putString(j, "continue", m.continue_);
  // Tested for presence, not value, so a count of 0 is still written.
  if (m.remaining_item_count) j["remainingItemCount"] = *m.remaining_item_count;
  return j;
}

Status fromJson(const Json& value, ListMeta& out) {
  PLOVA_CHECK(expectObject(value));
  PLOVA_CHECK(readString(value, "selfLink", out.self_link));
  PLOVA_CHECK(readString(value, "resourceVersion", out.resource_version));
  PLOVA_CHECK(readString(value, "continue", out.continue_));
  PLOVA_CHECK(readOptInt64(value, "remainingItemCount", out.remaining_item_count));
  return {};
}

}  // namespace plova::meta
