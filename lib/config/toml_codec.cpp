/*
 * Converts between toml++ nodes and JSON trees, recursing through tables and arrays in both
 * directions. decodeToml parses the whole text before toJson copies it; encodeToml first builds a
 * complete toml::table through insertInto and addTo, then prints it. Some values change on the
 * way: dates and times become strings, nulls vanish, and integers too large for TOML turn into
 * text.
 */
#include "lib/config/toml_codec.h"

#include <fmt/core.h>

#include <limits>
#include <sstream>

#include "lib/config/tomlpp.h"

namespace plova::config {

using nlohmann::json;

namespace {

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Each as_... call gives a null pointer unless the node is of that kind, so at most one branch
// applies.
json toJson(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = toJson(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(toJson(v));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // JSON has no date type, so dates and times are printed as TOML text: 1979-05-27T07:32:00Z
  // becomes a string of the same spelling.
  if (const auto* d = node.as_date()) return streamed(d->get());
  if (const auto* t = node.as_time()) return streamed(t->get());
  if (const auto* dt = node.as_date_time()) return streamed(dt->get());
  return nullptr;
}

void addTo(toml::array& arr, const json& v);

void insertInto(toml::table& tbl, const std::string& key, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      toml::table sub;
      for (const auto& [k, item] : v.items()) insertInto(sub, k, item);
      tbl.insert_or_assign(key, std::move(sub));
      break;
    }
    case json::value_t::array: {
      toml::array arr;
      for (const auto& item : v) addTo(arr, item);
      tbl.insert_or_assign(key, std::move(arr));
      break;
    }
    case json::value_t::string:
      tbl.insert_or_assign(key, v.get<std::string>());
      break;
    case json::value_t::boolean:
      tbl.insert_or_assign(key, v.get<bool>());
      break;
    case json::value_t::number_integer:
      tbl.insert_or_assign(key, v.get<std::int64_t>());
      break;
    // toml++ stores integers as signed 64-bit: 9223372036854775807 is still written as a number,
    // while 9223372036854775808 becomes a quoted string instead of wrapping to a negative one.
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        tbl.insert_or_assign(key, static_cast<std::int64_t>(u));
      } else {
        tbl.insert_or_assign(key, std::to_string(u));
      }
      break;
    }
    case json::value_t::number_float:
      tbl.insert_or_assign(key, v.get<double>());
      break;
    // Null adds no entry, and addTo relies on this to notice that there is nothing to append.
    default:
      break;
  }
}

// Reuses the type switch of insertInto by way of a one-entry table, then moves the resulting node
// into the array. A null leaves the holder empty and is dropped, so [1, null, 2] becomes [1, 2]
// and later items move up.
void addTo(toml::array& arr, const json& v) {
  toml::table holder;
  insertInto(holder, "v", v);
  if (auto* node = holder.get("v")) {
    // visit passes the node as its concrete type, so push_back stores a typed value rather than a
    // generic node.
    node->visit([&](auto&& n) { arr.push_back(std::move(n)); });
  }
}

}  // namespace

Result<json> decodeToml(std::string_view text) {
  try {
    toml::table tbl = toml::parse(text);
    return toJson(tbl);
  } catch (const toml::parse_error& e) {
    return failf("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                 e.description());
  }
}

Result<std::string> encodeToml(const json& tree) {
  if (!tree.is_object()) return failf("toml: the settings are not a table");
  toml::table tbl;
  for (const auto& [k, v] : tree.items()) insertInto(tbl, k, v);
  // Basic (double-quoted) strings and no indentation of sub-tables.
  constexpr auto kFlags =
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::indentation);
  std::ostringstream out;
  out << toml::toml_formatter{tbl, kFlags} << "\n";
  return out.str();
}

}  // namespace plova::config
