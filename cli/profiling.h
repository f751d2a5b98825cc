// Where a service's profiling server plugs into the framework. The server
// lives in its own library (plova_cli_pprof), linked only into services; a
// program without it has no profiling options and starts nothing.
#pragma once

namespace plova::cli {

struct ProfilingHooks {
  void (*init)() = nullptr;       // registers the options on the root
  void (*autostart)() = nullptr;  // at the signal task's start
  void (*stop)() = nullptr;       // at shutdown
  void (*toggle)() = nullptr;     // on SIGUSR2
};

void setProfilingHooks(const ProfilingHooks& hooks);
const ProfilingHooks& profilingHooks();

}  // namespace plova::cli
