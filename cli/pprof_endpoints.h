// The five profiling endpoints under /debug/pprof/.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <httplib.h>

#include "cli/pprof_cancel.h"
#include "lib/base/error.h"

namespace plova::cli {

inline constexpr ErrorValue kBadSeconds{"seconds must be a number greater than 0 and at most 3600"};

// The "seconds" query value as a duration: `fallback` when absent or empty,
// kBadSeconds when not a number or out of (0, 3600].
[[nodiscard]] Result<std::chrono::microseconds> parseSeconds(std::optional<std::string_view> text,
                                                             std::chrono::seconds fallback);

// Registers the index ("/debug/pprof/" and any name below it), cmdline,
// profile, symbol and trace on `server`. Long requests end when `cancel`
// fires; it must outlive the server.
void registerProfilingEndpoints(httplib::Server& server, Cancellation& cancel);

}  // namespace plova::cli
