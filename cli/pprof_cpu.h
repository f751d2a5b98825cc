// CPU profiles taken with the gperftools profiler.
#pragma once

#include <chrono>
#include <string>

#include "cli/pprof_cancel.h"
#include "lib/base/error.h"

namespace plova::cli {

inline constexpr ErrorValue kProfilingInUse{"cpu profiling already in use"};
inline constexpr ErrorValue kProfilingCancelled{"profiling cancelled"};

// Profiles the whole process for `duration` and returns the profile in the
// gperftools binary format (the one google-pprof reads). One profile at a
// time: a second caller gets kProfilingInUse. A cancel ends it early with
// kProfilingCancelled.
[[nodiscard]] Result<std::string> cpuProfile(std::chrono::microseconds duration,
                                             Cancellation& cancel);

}  // namespace plova::cli
