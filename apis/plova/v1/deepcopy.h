// Deep copies of the resources. The types own everything by value, so a copy
// shares nothing mutable with its source; these name the operation for
// callers that hold pointers.
#pragma once

#include <memory>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"

namespace plova::v1 {

// Copies `in` into `out`, replacing all of it.
template <class T>
void DeepCopyInto(const T& in, T& out) {
  out = in;
}

// A new copy, or null for an absent source.
template <class T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in != nullptr ? std::make_unique<T>(*in) : nullptr;
}

// The copy as a generic API object, or null for an absent source.
inline std::unique_ptr<scheme::Object> DeepCopyObject(const Lease* in) {
  return in != nullptr ? in->DeepCopyObject() : nullptr;
}
inline std::unique_ptr<scheme::Object> DeepCopyObject(const LeaseList* in) {
  return in != nullptr ? in->DeepCopyObject() : nullptr;
}
inline std::unique_ptr<scheme::Object> DeepCopyObject(const Range* in) {
  return in != nullptr ? in->DeepCopyObject() : nullptr;
}
inline std::unique_ptr<scheme::Object> DeepCopyObject(const RangeList* in) {
  return in != nullptr ? in->DeepCopyObject() : nullptr;
}

}  // namespace plova::v1
