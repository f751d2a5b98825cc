// dotenv files: KEY=value lines with comments, quotes and "export".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace plova::config {

// The entries of a dotenv text in file order. Blank lines and lines whose
// first non-blank is "#" are skipped; "export " before a key is dropped.
// Unquoted values end at a "#" that follows a blank and are trimmed;
// '...' is literal; "..." knows \n \r \t \" \\ \$ and may span lines.
// Nothing is expanded.
Result<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text);

// The tree flattened with keys joined by "_", upper-cased and sorted, one
// KEY=value line each. Values that would not read back unchanged are
// written double-quoted with escapes.
std::string formatDotenv(const nlohmann::json& tree);

}  // namespace plova::config
