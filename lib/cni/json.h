// JSON decoding and encoding as the CNI peers expect it: keys matched without
// regard to letter case, null as absent, a value of the wrong type an error,
// invalid UTF-8 read as U+FFFD, and "<", ">", "&" escaped on output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace plova::cni {

using Json = nlohmann::ordered_json;

// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Deepest nesting of arrays and objects that parseJson accepts: the JSON
// library copies and prints values recursively, so deeper input would
// overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses one JSON value; the error is the decoder's text, or the depth limit.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// The member whose key equals `key` ignoring ASCII letter case; the last one
// when several match. Null when absent or when `object` is not an object.
const Json* findKey(const Json& object, std::string_view key);

// Typed member lookups. A missing or null member gives the empty value; a
// member of another type is an error naming `key`.
[[nodiscard]] Result<std::string> getString(const Json& object, std::string_view key);
[[nodiscard]] Result<std::vector<std::string>> getStringList(const Json& object,
                                                             std::string_view key);
[[nodiscard]] Result<std::map<std::string, bool>> getBoolMap(const Json& object,
                                                             std::string_view key);
// The member if it is an object; null when missing or null.
[[nodiscard]] Result<const Json*> getObject(const Json& object, std::string_view key);

// "object", "array", "string", "number", "bool" or "null".
std::string_view jsonTypeName(const Json& value);

// Compact (indent < 0) or indented text; no line break at the end.
[[nodiscard]] Result<std::string> encodeJson(const Json& value, int indent = -1);

}  // namespace plova::cni
