// Conversions of setting values to the types the getters hand out. A value
// that has no sound conversion is an error, never a made-up value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace plova::config {

// The value's default text form: strings bare, true/false, numbers in
// decimal, lists as [a b], tables as map[k:v], null as the empty text.
std::string textForm(const nlohmann::json& value);

// Strings as they are; booleans and numbers in text form; null as "".
Result<std::string> toString(const nlohmann::json& value);
// Booleans; integers (0 is false); the texts 1 t T TRUE true True, 0 f F
// FALSE false False, and "" (false); null is false.
Result<bool> toBool(const nlohmann::json& value);
// Integers in range; floating-point numbers without a fraction; decimal
// texts (surrounding blanks allowed, "" is 0); null is 0.
Result<std::int64_t> toInt(const nlohmann::json& value);
// Lists item by item; a text split at blanks; null is the empty list.
Result<std::vector<std::string>> toStringList(const nlohmann::json& value);

}  // namespace plova::config
