/*
 * Parses dotted version strings into three numbers so that they compare by value, and prints the
 * plugin's version object as compact JSON with a line feed.
 */
#include "lib/cni/version.h"

#include <array>
#include <charconv>

#include <fmt/core.h>

#include "lib/cni/json.h"

namespace plova::cni {

namespace {

Result<std::array<long, 3>> parseVersion(std::string_view v) {
  std::array<long, 3> parts{};
  std::size_t count = 0;
  std::string_view rest = v;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // Tested before the part is parsed, so "1.0.0.x" is reported for its length and not for the
    // "x".
    if (count == 3) return failf("invalid version \"{}\": more than three parts", v);
    long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character that is no digit and accepts a leading minus, hence
    // the end and sign checks. "0-rc1" reads 0 but leaves "-rc1"; a number too large for long
    // fails through ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < 0) {
      return failf("invalid version \"{}\": part \"{}\" is not a number", v, part);
    }
    parts[count++] = n;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts;
}

}  // namespace

Result<int> compareVersions(std::string_view a, std::string_view b) {
  const auto pa = PLOVA_TRY(parseVersion(a));
  const auto pb = PLOVA_TRY(parseVersion(b));
  for (std::size_t i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

std::string versionObject(const PluginInfo& info) {
  Json j = Json::object();
  j["cniVersion"] = info.cni_version;
  j["supportedVersions"] = info.supported;
  // Plain version strings always encode.
  return encodeJson(j).value_or("{}") + "\n";
}

}  // namespace plova::cni
