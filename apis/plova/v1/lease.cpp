/*
 * Converts LeaseSpec, Lease and LeaseList to JSON and back, clones the two objects, and reads
 * fields through pointers that may be null. Decoding a Lease or LeaseList resets it before filling
 * it in, and errors carry the kind as a prefix. The accessors fall back on one static empty spec,
 * so a reference returned for a null pointer stays valid.
 */
#include "apis/plova/v1/lease.h"

#include "apis/plova/v1/list_json.h"

namespace plova::v1 {

meta::Json toJson(const LeaseSpec& s) {
  meta::Json j = meta::Json::object();
  // Empty texts leave their key out, so an empty spec encodes as {}.
  meta::putString(j, "ip", s.ip);
  meta::putString(j, "for", s.for_);
  meta::putString(j, "agent", s.agent);
  meta::putOptTime(j, "lastAssigned", s.last_assigned);
  return j;
}

Status fromJson(const meta::Json& value, LeaseSpec& out) {
  // The first failure returns at once; fields read before it stay in `out`.
  PLOVA_CHECK(meta::expectObject(value));
  PLOVA_CHECK(meta::readString(value, "ip", out.ip));
  PLOVA_CHECK(meta::readString(value, "for", out.for_));
  PLOVA_CHECK(meta::readString(value, "agent", out.agent));
  PLOVA_CHECK(meta::readOptTime(value, "lastAssigned", out.last_assigned));
  return {};
}

std::unique_ptr<scheme::Object> Lease::DeepCopyObject() const {
  return std::make_unique<Lease>(*this);
}

meta::Json Lease::toJson() const { return objectToJson(*this); }

Status Lease::fromJson(const meta::Json& value) {
  // The old content is gone even when decoding then fails.
  Reset();
  return withContext(objectFromJson(value, *this), "decoding Lease");
}

std::unique_ptr<scheme::Object> LeaseList::DeepCopyObject() const {
  return std::make_unique<LeaseList>(*this);
}

meta::Json LeaseList::toJson() const { return listToJson(*this); }

Status LeaseList::fromJson(const meta::Json& value) {
  Reset();
  return withContext(listFromJson(value, *this), "decoding LeaseList");
}

const LeaseSpec& GetSpec(const Lease* l) {
  static const LeaseSpec kZero;
  return l != nullptr ? l->spec : kZero;
}

std::span<const Lease> GetItems(const LeaseList* l) {
  // Absent and empty lists look the same here. The span points into the list's own vector, so
  // changing the items can invalidate it.
  if (l == nullptr || !l->items) return {};
  return *l->items;
}

const std::string& GetIP(const LeaseSpec* s) { return s != nullptr ? s->ip : GetSpec(nullptr).ip; }

const std::string& GetFor(const LeaseSpec* s) {
  return s != nullptr ? s->for_ : GetSpec(nullptr).for_;
}

const std::string& GetAgent(const LeaseSpec* s) {
  return s != nullptr ? s->agent : GetSpec(nullptr).agent;
}

std::optional<meta::Time> GetLastAssigned(const LeaseSpec* s) {
  return s != nullptr ? s->last_assigned : std::nullopt;
}

}  // namespace plova::v1
