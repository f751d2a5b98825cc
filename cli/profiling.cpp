/*
 * Keeps one process-wide set of profiling hooks; setting it replaces all four.
 */
#include "cli/profiling.h"

namespace plova::cli {
namespace {

constinit ProfilingHooks hooks;

}  // namespace

void setProfilingHooks(const ProfilingHooks& h) { hooks = h; }
const ProfilingHooks& profilingHooks() { return hooks; }

}  // namespace plova::cli
