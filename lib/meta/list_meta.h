// The standard metadata of a list of API objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/meta/json.h"

namespace plova::meta {

struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;  // the continue token
  std::optional<std::int64_t> remaining_item_count;

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

Json toJson(const ListMeta& m);
[[nodiscard]] Status fromJson(const Json& value, ListMeta& out);

}  // namespace plova::meta
