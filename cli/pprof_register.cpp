// Linked whole into services: plugs the profiling server into the framework
// before main runs.
#include "cli/pprof.h"
#include "cli/profiling.h"

namespace plova::cli {
namespace {

[[maybe_unused]] const bool registered = [] {
  setProfilingHooks({initPProf, autostartPProf, stopPProf, togglePProf});
  return true;
}();

}  // namespace
}  // namespace plova::cli
