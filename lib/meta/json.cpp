/*
 * Reads and writes single members of a JSON object on behalf of the types that encode themselves
 * with these helpers. Each reader looks its key up, checks the JSON type and assigns the output
 * only once the value has been converted, so a failed read leaves the output as it was. The
 * writers drop empty values and the readers take a missing key as no change, so a dropped value
 * comes back only if the target started out empty.
 */
#include "lib/meta/json.h"

#include <limits>

namespace plova::meta {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return failf("invalid JSON: {}", e.what());
  }
}

std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    // Besides binary values, this takes in the discarded value that a non-throwing parse can give.
    default:
      return "binary";
  }
}

Error wrongType(std::string_view want, const Json& value) {
  return Error(fmt::format("expected {}, got {}", want, jsonTypeName(value)));
}

Status expectObject(const Json& value) {
  if (!value.is_object()) return fail(wrongType("object", value));
  return {};
}

const Json* field(const Json& obj, const char* key) {
  // find on anything but an object gives end(), so a non-object acts here like an object without
  // the key.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void putString(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void putInt64(Json& obj, const char* key, std::int64_t value) {
  if (value != 0) obj[key] = value;
}

void putStringMap(Json& obj, const char* key, const std::map<std::string, std::string>& value) {
  if (!value.empty()) obj[key] = value;
}

void putStringList(Json& obj, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) obj[key] = value;
}

namespace {

Result<std::int64_t> toInt64(const Json& v) {
  // is_number_integer is also true of unsigned values, which must go through the range check
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
    // 9223372036854775808 fails.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(Error("number out of range for a 64-bit integer"));
    }
    return static_cast<std::int64_t>(u);
  }
  // Floats end here too, even whole ones: 1.0 gives "expected integer, got number".
  return fail(wrongType("integer", v));
}

}  // namespace

Status readString(const Json& obj, const char* key, std::string& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(wrongType("string", *v).context(key));
  out = v->get<std::string>();
  return {};
}

Status readInt64(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  auto n = toInt64(*v);
  if (!n) return fail(std::move(n).error().context(key));
  out = *n;
  return {};
}

Status readOptInt64(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // Unlike the readers built on field(), an explicit null clears the output, while a missing key
  // leaves it.
  if (it->is_null()) {
    out.reset();
    return {};
  }
  auto n = toInt64(*it);
  if (!n) return fail(std::move(n).error().context(key));
  out = *n;
  return {};
}

Status readOptBool(const Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_boolean()) return fail(wrongType("boolean", *it).context(key));
  out = it->get<bool>();
  return {};
}

Status readStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return fail(wrongType("object", *v).context(key));
  std::map<std::string, std::string> result;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      // Indexing alone creates the key with an empty string, so null and "" read alike.
      result[k];
      continue;
    }
    if (!item.is_string()) return fail(wrongType("string", item).context(k).context(key));
    result[k] = item.get<std::string>();
  }
  out = std::move(result);
  return {};
}

Status readStringList(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return fail(wrongType("array", *v).context(key));
  std::vector<std::string> result;
  result.reserve(v->size());
  for (const auto& item : *v) {
    // A null item keeps its place as an empty string: ["a", null] reads as two entries.
    if (item.is_null()) {
      result.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(wrongType("string", item).context(key));
    result.push_back(item.get<std::string>());
  }
  out = std::move(result);
  return {};
}

}  // namespace plova::meta
