/*
 * Converts ranges to and from JSON and gives read access that tolerates null pointers. Range and
 * RangeList go through the shared templates, which call the RangeSpec overloads here, and those
 * call the AvailableRange ones. The member fromJson methods reset the object before decoding,
 * while the free functions fill what they are given. A failed decode leaves the object partly
 * filled.
 */
#include "apis/plova/v1/range.h"

#include "apis/plova/v1/list_json.h"

namespace plova::v1 {

meta::Json toJson(const AvailableRange& r) {
  meta::Json j = meta::Json::object();
  meta::putString(j, "from", r.from);
  meta::putString(j, "to", r.to);
  return j;
}

Status fromJson(const meta::Json& value, AvailableRange& out) {
  PLOVA_CHECK(meta::expectObject(value));
  PLOVA_CHECK(meta::readString(value, "from", out.from));
  PLOVA_CHECK(meta::readString(value, "to", out.to));
  return {};
}

meta::Json toJson(const RangeSpec& s) {
  meta::Json j = meta::Json::object();
  meta::putString(j, "type", s.type.value());
  meta::putString(j, "network", s.network);
  meta::putString(j, "gateway", s.gateway);
  // Absent and empty both omit the key, so an empty vector comes back from JSON as absent.
  if (s.ranges && !s.ranges->empty()) {
    meta::Json ranges = meta::Json::array();
    // An absent entry is written as null so that the entries after it keep their positions.
    for (const auto& r : *s.ranges) ranges.push_back(r ? toJson(*r) : meta::Json(nullptr));
    j["ranges"] = std::move(ranges);
  }
  return j;
}

Status fromJson(const meta::Json& value, RangeSpec& out) {
  PLOVA_CHECK(meta::expectObject(value));
  std::string type;
  PLOVA_CHECK(meta::readString(value, "type", type));
  out.type = RangeType(std::move(type));
  PLOVA_CHECK(meta::readString(value, "network", out.network));
  PLOVA_CHECK(meta::readString(value, "gateway", out.gateway));
  const meta::Json* ranges = meta::field(value, "ranges");
  if (ranges == nullptr) return {};
  if (!ranges->is_array()) return fail(meta::wrongType("array", *ranges).context("ranges"));
  // Starts with every entry absent, so a null element needs no work: [null, {"from":"a"}] gives an
  // absent entry, then one with `from` set.
  out.ranges.emplace(ranges->size());
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const meta::Json& entry = (*ranges)[i];
    if (entry.is_null()) continue;
    // The entry is made present before it is decoded, so an empty object becomes a present, empty
    // entry, unlike null.
    auto st = fromJson(entry, (*out.ranges)[i].emplace());
    if (!st) return fail(std::move(st).error().context(fmt::format("ranges[{}]", i)));
  }
  return {};
}

std::unique_ptr<scheme::Object> Range::DeepCopyObject() const {
  return std::make_unique<Range>(*this);
}

meta::Json Range::toJson() const { return objectToJson(*this); }

Status Range::fromJson(const meta::Json& value) {
  // Needed because objectFromJson leaves members without a key alone; old metadata or spec would
  // otherwise survive.
  Reset();
  return withContext(objectFromJson(value, *this), "decoding Range");
}

std::unique_ptr<scheme::Object> RangeList::DeepCopyObject() const {
  return std::make_unique<RangeList>(*this);
}

meta::Json RangeList::toJson() const { return listToJson(*this); }

Status RangeList::fromJson(const meta::Json& value) {
  Reset();
  return withContext(listFromJson(value, *this), "decoding RangeList");
}

// The function returns a reference, so the null case needs an object that outlives the call: one
// shared, constant zero spec.
const RangeSpec& GetSpec(const Range* r) {
  static const RangeSpec kZero;
  return r != nullptr ? r->spec : kZero;
}

// The span views the list's own storage and is invalid once the items are reallocated or the list
// is destroyed. Absent and empty items look alike here.
std::span<const Range> GetItems(const RangeList* l) {
  if (l == nullptr || !l->items) return {};
  return *l->items;
}

// GetSpec(nullptr) supplies the shared zero spec, so the returned reference stays valid for a null
// `s` too.
const RangeType& GetType(const RangeSpec* s) { return (s != nullptr ? *s : GetSpec(nullptr)).type; }

const std::string& GetNetwork(const RangeSpec* s) {
  return (s != nullptr ? *s : GetSpec(nullptr)).network;
}

const std::string& GetGateway(const RangeSpec* s) {
  return (s != nullptr ? *s : GetSpec(nullptr)).gateway;
}

// Entries inside the span may still be absent, so test each before use.
std::span<const std::optional<AvailableRange>> GetRanges(const RangeSpec* s) {
  if (s == nullptr || !s->ranges) return {};
  return *s->ranges;
}

const std::string& GetFrom(const AvailableRange* r) {
  static const AvailableRange kZero;
  return (r != nullptr ? *r : kZero).from;
}

const std::string& GetTo(const AvailableRange* r) {
  static const AvailableRange kZero;
  return (r != nullptr ? *r : kZero).to;
}

}  // namespace plova::v1
