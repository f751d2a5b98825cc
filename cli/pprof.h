// The on-demand profiling server of services.
#pragma once

namespace plova::cli {

// Registers the profiling options on the root.
void initPProf();
// Builds a server on the configured address and serves it on a task of its own.
void startPProf();
// Closes the server, if any, with all its connections.
void stopPProf();
// Stops the server if there is one, else starts one.
void togglePProf();
// Starts the server at the signal task's start when debug-autostart is set.
void autostartPProf();

}  // namespace plova::cli
