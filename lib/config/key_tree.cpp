/*
 * Splits joined keys into words and uses such word lists to find or insert values in nested JSON
 * objects. lowerKeys and flatten walk the whole tree and return new values, while insertPath
 * changes the caller's tree and findPath returns a pointer into it, which lasts only as long as
 * that entry does. Names are compared exactly, so a lookup that ignores case needs both the tree
 * and the key lowered first.
 */
#include "lib/config/key_tree.h"

#include <algorithm>
#include <cctype>

namespace plova::config {

using nlohmann::json;

std::string toLower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so each byte is passed as
  // unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::vector<std::string> splitKey(std::string_view key, std::string_view delimiter) {
  std::vector<std::string> parts;
  if (delimiter.empty()) {
    parts.emplace_back(key);
    return parts;
  }
  size_t start = 0;
  // Empty words are kept: "a--b" split at "-" gives "a", "" and "b", and a trailing delimiter adds
  // a final "".
  while (true) {
    size_t pos = key.find(delimiter, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, pos - start));
    start = pos + delimiter.size();
  }
}

namespace {

// target[k] creates a null for a missing key, and null is not an object, so the first source is
// simply assigned. Arrays are replaced whole, not joined.
void mergeInto(json& target, const json& source) {
  if (target.is_object() && source.is_object()) {
    for (const auto& [k, v] : source.items()) mergeInto(target[k], v);
  } else {
    target = source;
  }
}

std::string join(std::span<const std::string> parts, std::string_view delimiter) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += delimiter;
    out += parts[i];
  }
  return out;
}

void flattenInto(const json& tree, const std::string& prefix, std::string_view joiner,
                 std::vector<std::pair<std::string, json>>& out) {
  for (const auto& [k, v] : tree.items()) {
    std::string key = prefix.empty() ? k : prefix + std::string(joiner) + k;
    // An empty table adds nothing to the list, so it leaves no trace in the flattened form.
    if (v.is_object()) {
      flattenInto(v, key, joiner, out);
    } else {
      out.emplace_back(std::move(key), v);
    }
  }
}

}  // namespace

json lowerKeys(const json& tree) {
  if (tree.is_array()) {
    json out = json::array();
    for (const auto& item : tree) out.push_back(lowerKeys(item));
    return out;
  }
  if (!tree.is_object()) return tree;
  json out = json::object();
  // Entries come in key order, and uppercase sorts before lowercase: {"Log": {"a": 1}, "log":
  // {"a": 2, "b": 3}} becomes {"log": {"a": 2, "b": 3}}.
  for (const auto& [k, v] : tree.items()) mergeInto(out[toLower(k)], lowerKeys(v));
  return out;
}

const json* findPath(const json& tree, std::span<const std::string> parts,
                     std::string_view delimiter) {
  if (parts.empty()) return &tree;
  if (!tree.is_object()) return nullptr;
  // For a, b, c and "-" this tries "a-b-c", then "a-b" with c below it, then "a" with the rest. An
  // entry that leads nowhere does not end the search; a shorter run is tried next.
  for (size_t n = parts.size(); n >= 1; --n) {
    auto it = tree.find(join(parts.first(n), delimiter));
    if (it == tree.end()) continue;
    if (n == parts.size()) return &*it;
    if (const json* found = findPath(*it, parts.subspan(n), delimiter)) return found;
  }
  return nullptr;
}

std::vector<std::pair<std::string, json>> flatten(const json& tree, std::string_view joiner) {
  std::vector<std::pair<std::string, json>> out;
  if (tree.is_object()) flattenInto(tree, "", joiner, out);
  return out;
}

// `parts` must hold at least one word, because the last one is read unconditionally.
bool insertPath(json& tree, std::span<const std::string> parts, json value) {
  json* node = &tree;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    json& next = (*node)[parts[i]];
    // Covers a key just created by the lookup as well as an existing null entry; both turn into
    // tables.
    if (next.is_null()) next = json::object();
    if (!next.is_object()) return false;
    node = &next;
  }
  json& leaf = (*node)[parts.back()];
  // A plain value may not wipe out a whole table, but a table may replace a plain value or another
  // table.
  if (leaf.is_object() && !value.is_object()) return false;
  leaf = std::move(value);
  return true;
}

}  // namespace plova::config
