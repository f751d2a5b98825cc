// Lease: one address held by one container, named after the address.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/meta/json.h"
#include "lib/meta/list_meta.h"
#include "lib/meta/object_meta.h"
#include "lib/meta/time.h"
#include "lib/meta/type_meta.h"
#include "lib/scheme/object.h"

namespace plova::v1 {

struct LeaseSpec {
  std::string ip;     // dotted IPv4 text
  std::string for_;   // the CNI container ID
  std::string agent;  // "cni/plova-ipam/<host name>" of the last writer
  // Written as RFC 3339 UTC; a present zero time as null.
  std::optional<meta::Time> last_assigned;

  void Reset() { *this = LeaseSpec(); }
  friend bool operator==(const LeaseSpec&, const LeaseSpec&) = default;
};

struct Lease : scheme::Object {
  static constexpr const char* kKind = "Lease";

  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  LeaseSpec spec;

  void Reset() { *this = Lease(); }
  friend bool operator==(const Lease& a, const Lease& b) {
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

struct LeaseList : scheme::Object {
  static constexpr const char* kKind = "LeaseList";

  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // Absent encodes as null, an empty list as [].
  std::optional<std::vector<Lease>> items;

  void Reset() { *this = LeaseList(); }
  friend bool operator==(const LeaseList& a, const LeaseList& b) {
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

meta::Json toJson(const LeaseSpec& s);
[[nodiscard]] Status fromJson(const meta::Json& value, LeaseSpec& out);

// Field accessors; an absent object gives the zero value.
const LeaseSpec& GetSpec(const Lease* l);
std::span<const Lease> GetItems(const LeaseList* l);
const std::string& GetIP(const LeaseSpec* s);
const std::string& GetFor(const LeaseSpec* s);
const std::string& GetAgent(const LeaseSpec* s);
std::optional<meta::Time> GetLastAssigned(const LeaseSpec* s);

}  // namespace plova::v1
