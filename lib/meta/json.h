// Helpers for the JSON form of API objects: omitempty writers, and readers
// that leave a field alone when its key is missing or null (as Kubernetes
// decoders do) and report a value of the wrong type as an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace plova::meta {

using Json = nlohmann::json;

// Parses JSON text; a syntax error is an error value.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// The JSON type name of a value, for messages ("string", "number", ...).
std::string_view jsonTypeName(const Json& value);

// "expected <want>, got <type of value>".
Error wrongType(std::string_view want, const Json& value);

// An error unless `value` is an object.
[[nodiscard]] Status expectObject(const Json& value);

// Writers that leave the key out when the value is empty (omitempty).
void putString(Json& obj, const char* key, const std::string& value);
void putInt64(Json& obj, const char* key, std::int64_t value);
void putStringMap(Json& obj, const char* key, const std::map<std::string, std::string>& value);
void putStringList(Json& obj, const char* key, const std::vector<std::string>& value);

// Readers of obj[key]; errors carry the key as context.
[[nodiscard]] Status readString(const Json& obj, const char* key, std::string& out);
[[nodiscard]] Status readInt64(const Json& obj, const char* key, std::int64_t& out);
[[nodiscard]] Status readOptInt64(const Json& obj, const char* key, std::optional<std::int64_t>& out);
[[nodiscard]] Status readOptBool(const Json& obj, const char* key, std::optional<bool>& out);
[[nodiscard]] Status readStringMap(const Json& obj, const char* key,
                                   std::map<std::string, std::string>& out);
[[nodiscard]] Status readStringList(const Json& obj, const char* key,
                                    std::vector<std::string>& out);

// obj[key] when present and not null, else null.
const Json* field(const Json& obj, const char* key);

}  // namespace plova::meta
