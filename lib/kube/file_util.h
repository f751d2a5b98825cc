// Small file helpers shared by the configuration loaders.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::kube {

// The whole file; errors read "open /path: No such file or directory".
Result<std::string> readFile(const std::string& path);
// `path` made absolute against `dir` when relative; empty stays empty.
std::string resolvePath(std::string_view path, std::string_view dir);
// The folder holding `path`.
std::string dirOf(std::string_view path);

}  // namespace plova::kube
