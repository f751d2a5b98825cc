// The on-demand profiling server of services.
#pragma once

namespace plova::cli {

// Registers the profiling options on the root.
void initPProf();
// Starts the server at the signal task's start when debug-autostart is set.
void autostartPProf();
// Starts or stops the server.
void togglePProf();
// Stops the server if it runs.
void stopPProf();

}  // namespace plova::cli
