// The process's standard streams behind small function types, so that tests
// can stand in for them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::cni {

// Writes all of the text or fails.
using Writer = std::function<Status(std::string_view)>;

// A writer on a file descriptor (1 for standard output, 2 for standard error).
Writer fdWriter(int fd);

// Reads a file descriptor to its end.
[[nodiscard]] Result<std::string> readAll(int fd);

}  // namespace plova::cni
