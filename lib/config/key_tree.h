// Settings trees: nested tables addressed by keys whose words are joined
// with the key delimiter ("log-file-path" is path in file in log).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plova::config {

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// "a-b-c" → {"a", "b", "c"}; an empty delimiter keeps the key whole.
std::vector<std::string> splitKey(std::string_view key, std::string_view delimiter);

// The tree with every table key lowered; tables that meet under one lowered
// name are merged, a later scalar replacing an earlier one.
nlohmann::json lowerKeys(const nlohmann::json& tree);

// The value under `parts` in `tree`. At each level the longest run of parts
// joined with `delimiter` that names an entry leading to a value wins, so a
// flat entry "a-b" beats "b" nested in "a". Null when nothing matches.
const nlohmann::json* findPath(const nlohmann::json& tree, std::span<const std::string> parts,
                               std::string_view delimiter);

// Every leaf of the tree (a value that is not a table) with its key path
// joined by `joiner`, in the tree's key order.
std::vector<std::pair<std::string, nlohmann::json>> flatten(const nlohmann::json& tree,
                                                            std::string_view joiner);

// Puts `value` at `parts`, creating tables on the way. A path blocked by a
// non-table value leaves the tree unchanged and returns false.
bool insertPath(nlohmann::json& tree, std::span<const std::string> parts, nlohmann::json value);

}  // namespace plova::config
