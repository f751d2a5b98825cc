/*
 * Converts between the single-string form of a group and version and the split one, without
 * checking either part.
 */
#include "lib/meta/group_version.h"

#include <fmt/core.h>

namespace plova::meta {

std::string GroupVersion::apiVersion() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

GroupVersion GroupVersion::parse(std::string_view api_version) {
  // Only the first slash splits, so "a/b/c" gives version "b/c".
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

std::string GroupVersionKind::text() const {
  return fmt::format("{}, Kind={}", groupVersion().apiVersion(), kind);
}

}  // namespace plova::meta
