// Writing a command's output with the cause of a failed write kept.
#pragma once

#include <iosfwd>
#include <string_view>

#include "lib/base/error.h"

namespace plova::cmd {

// Writes `text` to `out` and flushes it. A failed write gives "write <name>:
// <errno text>", the name being /dev/stdout for std::cout, /dev/stderr for
// std::cerr and std::clog, and "output" for any other stream.
[[nodiscard]] Status writeText(std::ostream& out, std::string_view text);

}  // namespace plova::cmd
