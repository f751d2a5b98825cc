// TOML settings files, read into and written from a settings tree.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::config {

// A TOML document as a tree; dates and times become their TOML text.
Result<nlohmann::json> decodeToml(std::string_view text);

// The tree as a TOML document. TOML has no null: null entries are left out.
Result<std::string> encodeToml(const nlohmann::json& tree);

}  // namespace plova::config
