/*
 * Chooses the codec for a configuration file by its extension and gives failures a common shape.
 * Decoding goes through decode, whose errors decodeConfig wraps; encoding picks the writer
 * directly in encodeConfig. A new format needs a branch in both.
 */
#include "lib/config/formats.h"

#include <fmt/core.h>

#include <algorithm>

#include "lib/config/dotenv.h"
#include "lib/config/errors.h"
#include "lib/config/toml_codec.h"
#include "lib/config/yaml_codec.h"

namespace plova::config {

using nlohmann::json;

namespace {

Result<json> decodeJson(std::string_view text) {
  json tree;
  try {
    tree = json::parse(text);
  } catch (const json::exception& e) {
    // Turns the library's exception into an error result, the form decodeConfig handles.
    return fail(Error(e.what()));
  }
  if (!tree.is_object()) return failf("json: the document is not an object");
  return tree;
}

Result<json> decodeDotenv(std::string_view text) {
  auto entries = PLOVA_TRY(parseDotenv(text));
  json tree = json::object();
  // Keys are stored flat, with no splitting at "_" or ".", and values stay strings. A repeated key
  // keeps its last value.
  for (auto& [k, v] : entries) tree[k] = std::move(v);
  return tree;
}

Result<json> decode(std::string_view ext, std::string_view text) {
  if (ext == "json") return decodeJson(text);
  if (ext == "toml") return decodeToml(text);
  if (ext == "yaml" || ext == "yml") return decodeYaml(text);
  if (ext == "dotenv" || ext == "env") return decodeDotenv(text);
  return failf("decoder not found for this format");
}

}  // namespace

bool isSupportedExtension(std::string_view ext) {
  return std::ranges::find(kSupportedExtensions, ext) != kSupportedExtensions.end();
}

std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "conf.d/app" has no extension, while
  // ".env" gives "env".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

Result<json> decodeConfig(std::string_view ext, std::string_view text) {
  auto tree = decode(ext, text);
  if (!tree) {
    // Wrapping kConfigParseError lets callers test for the kind of failure, while the text keeps
    // the decoder's own message.
    return fail(Error::wrapping(Error(kConfigParseError),
                                fmt::format("While parsing config: {}", tree.error().message())));
  }
  return tree;
}

Result<std::string> encodeConfig(std::string_view ext, const json& tree) {
  Result<std::string> text;
  if (ext == "json") {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    text = tree.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } else if (ext == "toml") {
    text = encodeToml(tree);
  } else if (ext == "yaml" || ext == "yml") {
    text = encodeYaml(tree);
  } else if (ext == "dotenv" || ext == "env") {
    text = formatDotenv(tree);
  } else {
    return fail(Error::wrapping(Error(kEncoderNotFound),
                                "While marshaling config: encoder not found for this format"));
  }
  if (!text) {
    return fail(std::move(text).error().context("While marshaling config"));
  }
  return text;
}

}  // namespace plova::config
