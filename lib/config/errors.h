// Fixed error values of the configuration store; test with Error::is().
#pragma once

#include "lib/base/error.h"

namespace plova::config {

// No configuration file was found by the search.
inline constexpr ErrorValue kConfigFileNotFound{"config file not found"};
// The file's extension is not one of the supported ones.
inline constexpr ErrorValue kUnsupportedConfigType{"unsupported config type"};
// A file was found but could not be decoded ("While parsing config: ..."),
// also when its format has no decoder.
inline constexpr ErrorValue kConfigParseError{"config parse error"};
// A supported extension without an encoder.
inline constexpr ErrorValue kEncoderNotFound{"encoder not found for this format"};

}  // namespace plova::config
