// Range: one IPv4 network, its gateway and the stretches of it from which
// addresses are handed out.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/meta/json.h"
#include "lib/meta/list_meta.h"
#include "lib/meta/object_meta.h"
#include "lib/meta/type_meta.h"
#include "lib/scheme/object.h"

namespace plova::v1 {

// The address family of a Range, as text; only "IPv4" is acted on.
class RangeType {
 public:
  RangeType() = default;
  explicit RangeType(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const RangeType&, const RangeType&) = default;

 private:
  std::string value_;
};

inline const RangeType kRangeTypeIPv4{"IPv4"};

// An allocatable stretch of a Range's network, both ends inclusive.
struct AvailableRange {
  std::string from;  // dotted IPv4 text
  std::string to;

  void Reset() { *this = AvailableRange(); }
  friend bool operator==(const AvailableRange&, const AvailableRange&) = default;
};

struct RangeSpec {
  RangeType type;
  std::string network;  // CIDR, written with its network address
  std::string gateway;  // dotted IPv4 text
  // Searched in order; empty or absent means the whole network. An entry
  // may be absent (JSON null).
  std::optional<std::vector<std::optional<AvailableRange>>> ranges;

  void Reset() { *this = RangeSpec(); }
  friend bool operator==(const RangeSpec&, const RangeSpec&) = default;
};

struct Range : scheme::Object {
  static constexpr const char* kKind = "Range";

  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  RangeSpec spec;

  void Reset() { *this = Range(); }
  friend bool operator==(const Range& a, const Range& b) {
    return a.type_meta == b.type_meta && a.metadata == b.metadata && a.spec == b.spec;
  }

  meta::GroupVersionKind groupVersionKind() const override { return type_meta.groupVersionKind(); }
  void setGroupVersionKind(const meta::GroupVersionKind& gvk) override {
    type_meta.setGroupVersionKind(gvk);
  }
  const meta::ObjectMeta* objectMeta() const override { return &metadata; }
  meta::ObjectMeta* mutableObjectMeta() override { return &metadata; }
  std::unique_ptr<scheme::Object> DeepCopyObject() const override;
  meta::Json toJson() const override;
  // Replaces the content with the decoded object.
  [[nodiscard]] Status fromJson(const meta::Json& value) override;
};

struct RangeList : scheme::Object {
  static constexpr const char* kKind = "RangeList";

  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // Absent encodes as null, an empty list as [].
  std::optional<std::vector<Range>> items;

  void Reset() { *this = RangeList(); }
  friend bool operator==(const RangeList& a, const RangeList& b) {
    return a.type_meta == b.type_meta && a.metadata == b.metadata && a.items == b.items;
  }

  meta::GroupVersionKind groupVersionKind() const override { return type_meta.groupVersionKind(); }
  void setGroupVersionKind(const meta::GroupVersionKind& gvk) override {
    type_meta.setGroupVersionKind(gvk);
  }
  const meta::ListMeta* listMeta() const override { return &metadata; }
  meta::ListMeta* mutableListMeta() override { return &metadata; }
  std::unique_ptr<scheme::Object> DeepCopyObject() const override;
  meta::Json toJson() const override;
  [[nodiscard]] Status fromJson(const meta::Json& value) override;
};

meta::Json toJson(const AvailableRange& r);
meta::Json toJson(const RangeSpec& s);
[[nodiscard]] Status fromJson(const meta::Json& value, AvailableRange& out);
[[nodiscard]] Status fromJson(const meta::Json& value, RangeSpec& out);

// Field accessors; an absent object gives the zero value.
const RangeSpec& GetSpec(const Range* r);
std::span<const Range> GetItems(const RangeList* l);
const RangeType& GetType(const RangeSpec* s);
const std::string& GetNetwork(const RangeSpec* s);
const std::string& GetGateway(const RangeSpec* s);
std::span<const std::optional<AvailableRange>> GetRanges(const RangeSpec* s);
const std::string& GetFrom(const AvailableRange* r);
const std::string& GetTo(const AvailableRange* r);

}  // namespace plova::v1
