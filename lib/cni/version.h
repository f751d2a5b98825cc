// CNI protocol versions: numeric comparison and the plugin's version object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plova::cni {

// The versions this plugin speaks, oldest first, and the one it prefers.
inline constexpr std::string_view kCurrentVersion = "1.1.0";
inline const std::vector<std::string> kSupportedVersions = {"0.1.0", "0.2.0", "0.3.0", "0.3.1",
                                                            "0.4.0", "1.0.0", "1.1.0"};

struct PluginInfo {
  std::string cni_version{kCurrentVersion};
  std::vector<std::string> supported = kSupportedVersions;
};

// Compares up to three dot-separated integer parts (missing parts are 0):
// negative, zero or positive. Fails when either version does not parse.
[[nodiscard]] Result<int> compareVersions(std::string_view a, std::string_view b);

// {"cniVersion":...,"supportedVersions":[...]} and a line feed.
std::string versionObject(const PluginInfo& info);

}  // namespace plova::cni
