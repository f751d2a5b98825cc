/*
 * Turns JSON values into strings, booleans, integers and string lists, and builds the text form
 * that also appears in cast errors. toBool, toInt and toStringList try the accepted types one
 * after another and return at the first fit; a value that fits none drops to castError at the end.
 * toStringList converts list items through toString, which relies on textForm, so a change to
 * textForm reaches both.
 */
#include "lib/config/convert.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/config/quote.h"

namespace plova::config {

using nlohmann::json;

namespace {

// A fixed ASCII set keeps the answer independent of the locale, which std::isspace would consult.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Strings are quoted so that an empty or blank one stays visible in the message; other types go
// through textForm.
Error castError(const json& value, std::string_view to) {
  std::string shown =
      value.is_string() ? quote(value.get_ref<const std::string&>()) : textForm(value);
  return Error(fmt::format("unable to cast {} of type {} to {}", shown, value.type_name(), to));
}

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

}  // namespace

std::string textForm(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return floatText(value.get<double>());
    // Items are joined by one blank and never quoted, so ["a b", "c"] and ["a", "b", "c"] both
    // become [a b c]. The text cannot be turned back into the list.
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        out += textForm(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json keeps object members sorted by key, so {"b":1,"a":2} gives map[a:2 b:1]
      // whatever the insertion order.
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + textForm(v);
      }
      return out + "]";
    }
    default:
      return value.dump();
  }
}

Result<std::string> toString(const json& value) {
  if (value.is_array() || value.is_object() || value.is_binary())
    return fail(castError(value, "string"));
  return textForm(value);
}

Result<bool> toBool(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return false;
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (s == f) return false;
    }
  }
  // Floating-point numbers end here, even 1.0, and so do texts outside the two lists. Texts are
  // not trimmed, so " true" is an error although toInt accepts " 7 ".
  return fail(castError(value, "bool"));
}

Result<std::int64_t> toInt(const json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  // 3.0 gives 3, while 3.5, NaN and the infinities fall through to the error. The range test must
  // come before the cast, because casting an out-of-range double is undefined behaviour.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it overflows.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  if (value.is_string()) {
    std::string_view s = trim(value.get_ref<const std::string&>());
    if (s.empty()) return 0;
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end check rejects trailing characters as in "12x", and ec reports digits too large for
    // 64 bits. A lone "+" leaves nothing to parse and is an error, unlike the blank text above.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return fail(castError(value, "int"));
}

Result<std::vector<std::string>> toStringList(const json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& item : value) {
      auto text = toString(item);
      // One nested list or table fails the whole conversion, and the message shows the whole list,
      // not the item.
      if (!text) return fail(castError(value, "list of strings"));
      out.push_back(std::move(*text));
    }
    return out;
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && isBlank(s[i])) ++i;
      size_t start = i;
      while (i < s.size() && !isBlank(s[i])) ++i;
      // Trailing blanks leave i equal to start, so "a b " gives two entries and no empty third.
      if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
  }
  return fail(castError(value, "list of strings"));
}

}  // namespace plova::config
