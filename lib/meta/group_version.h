// API group, version and kind: what an object's apiVersion and kind name.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace plova::meta {

struct GroupVersion {
  std::string group;  // empty for the core group
  std::string version;

  // "group/version", or just the version for the core group.
  std::string apiVersion() const;
  // Splits an apiVersion text; "v1" has an empty group.
  static GroupVersion parse(std::string_view api_version);

  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion groupVersion() const { return {group, version}; }
  // "group/version, Kind=kind".
  std::string text() const;

  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

inline GroupVersionKind withKind(const GroupVersion& gv, std::string kind) {
  return {gv.group, gv.version, std::move(kind)};
}

}  // namespace plova::meta
