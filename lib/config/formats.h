// Configuration file formats by extension: which are known, which can be
// read and which written.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::config {

// Supported extensions in search order.
inline constexpr std::array<std::string_view, 12> kSupportedExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Exact, case-sensitive membership in kSupportedExtensions.
bool isSupportedExtension(std::string_view ext);

// The text after the last "." of the path's last element, or "".
std::string_view extensionOf(std::string_view path);

// The file's content as a tree, keys as written. Failures read
// "While parsing config: ..." and carry kConfigParseError; the extensions
// without a decoder fail with "decoder not found for this format".
Result<nlohmann::json> decodeConfig(std::string_view ext, std::string_view text);

// The tree in the format of `ext`: json (two-blank indent), toml, yaml,
// yml, dotenv, env. The other supported extensions fail with
// "While marshaling config: encoder not found for this format"
// (kEncoderNotFound).
Result<std::string> encodeConfig(std::string_view ext, const nlohmann::json& tree);

}  // namespace plova::config
