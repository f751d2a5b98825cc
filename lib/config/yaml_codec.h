// YAML settings files, read into and written from a settings tree.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::config {

// A YAML document whose top is a mapping (or empty) as a tree. Plain
// scalars resolve to null, booleans, integers and floating-point numbers
// by the YAML 1.2 core rules; quoted scalars stay text.
Result<nlohmann::json> decodeYaml(std::string_view text);

// The tree as a block-style YAML document; texts that would resolve to
// another type are quoted.
Result<std::string> encodeYaml(const nlohmann::json& tree);

}  // namespace plova::config
