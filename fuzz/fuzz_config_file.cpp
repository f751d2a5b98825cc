// Configuration files from untrusted bytes. The first byte picks the reader
// ('j' JSON, 't' TOML, 'e' dotenv, anything else YAML); the rest is the
// file's content.
//
// Checked: every tree read encodes; a tree of valid UTF-8 whose encoding is
// at most 256 KiB reads back from it as the same tree (JSON, TOML, YAML; the
// YAML reader passes invalid bytes through, and the emitter does not keep
// them, nor always U+FFFE and U+FFFF, which YAML's character set leaves out:
// the emitter keeps them in plain scalars and writes U+FFFD in quoted ones);
// for dotenv, which flattens and upper-cases keys,
// the encoding is a fixed point after one pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/config/formats.h"

namespace {

using namespace plova::config;

[[noreturn]] void failure(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_config_file: %s\n%s\n", what, detail.c_str());
  std::abort();
}

constexpr std::size_t kMaxRoundTrip = 256 * 1024;

std::string_view extOf(std::uint8_t c) {
  switch (c) {
    case 'j': return "json";
    case 't': return "toml";
    case 'e': return "env";
    default: return "yaml";
  }
}

// NaN compares unequal to itself; the printed form does not.
std::string canonical(const nlohmann::json& tree) {
  return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a YAML round trip can keep of a tree's printed form.
std::string yamlKeeps(std::string printed) {
  for (const char* nonchar : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
    for (auto at = printed.find(nonchar); at != std::string::npos; at = printed.find(nonchar, at)) {
      printed.replace(at, 3, "\xEF\xBF\xBD");
    }
  }
  return printed;
}

bool validUtf8(const nlohmann::json& tree) {
  try {
    (void)tree.dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view ext = extOf(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto tree = decodeConfig(ext, text);
  if (!tree) return 0;
  auto encoded = encodeConfig(ext, *tree);
  if (!encoded) failure("a tree read from a file does not encode:", encoded.error().message());
  if (!validUtf8(*tree)) return 0;
  // YAML aliases can make a few hundred bytes into a tree of 100,000 values,
  // whose encoding runs to megabytes; reading that back tests only the YAML
  // parser's speed, seconds under the sanitizers.
  if (encoded->size() > kMaxRoundTrip) return 0;
  auto again = decodeConfig(ext, *encoded);
  if (!again) {
    failure("own encoding does not read back:", again.error().message() + "\n" + *encoded);
  }
  if (ext == "env") {
    auto twice = encodeConfig(ext, *again);
    if (!twice || *twice != *encoded) failure("dotenv encoding is no fixed point:", *encoded);
    return 0;
  }
  const bool same = ext == "yaml" ? yamlKeeps(canonical(*again)) == yamlKeeps(canonical(*tree))
                                  : canonical(*again) == canonical(*tree);
  if (!same) {
    failure("tree changed through its own encoding:",
            canonical(*tree) + "\n" + *encoded + "\n" + canonical(*again));
  }
  return 0;
}
