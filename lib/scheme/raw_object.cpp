/*
 * Output takes apiVersion and kind from type_meta_ over those in the kept JSON; decoding replaces
 * content_ only after both checks pass.
 */
#include "lib/scheme/raw_object.h"

namespace plova::scheme {

meta::Json RawObject::toJson() const {
  meta::Json j = content_;
  j.erase("apiVersion");
  j.erase("kind");
  meta::putTypeMeta(j, type_meta_);
  return j;
}

Status RawObject::fromJson(const meta::Json& value) {
  PLOVA_CHECK(meta::expectObject(value));
  PLOVA_CHECK(meta::readTypeMeta(value, type_meta_));
  content_ = value;
  return {};
}

}  // namespace plova::scheme
