/*
 * Switches a profiling server on and off while the process runs. The profilingServer pointer is
 * the whole state: set means on, null means off, and togglePProf decides by it. It has no lock, so
 * starting, stopping and toggling must happen on one thread. Errors are logged and not returned,
 * so profiling trouble does not stop the service.
 */
#include "cli/pprof.h"

#include <memory>
#include <thread>

#include "cli/cli.h"
#include "cli/pprof_server.h"

namespace plova::cli {
namespace {

// The running server; only the signal task touches it.
std::shared_ptr<ProfilingServer> profilingServer;

std::string addressKey() { return key({"debug", "address"}); }
std::string autostartKey() { return key({"debug", "autostart"}); }

}  // namespace

void initPProf() {
  cmd::FlagSet& flags = rootCommand().persistentFlags();
  flags.addString(addressKey(), "", "localhost:10001",
                  "Listen address of the profiling server; send the USR2 signal to the process to "
                  "toggle the server on and off");
  flags.addBool(autostartKey(), "", false, "Start the profiling server automatically");
}

void startPProf() {
  auto address = configStore().getString(addressKey());
  if (!address) {
    logger()->error("unable to start pprof server", "error", address.error());
    return;
  }
  auto server = std::make_shared<ProfilingServer>(*address);
  // Set before the thread starts, so a stop that comes at once still finds the server; serve()
  // then returns success without listening.
  profilingServer = server;
  logger()->warn("starting pprof server", "address", *address);
  // The thread's own copy keeps the server alive until serve() returns, even after stopPProf has
  // dropped the other one.
  std::thread([server] {
    if (auto served = server->serve(); !served) {
      logger()->error("unable to start pprof server", "error", served.error());
    }
  }).detach();
}

void stopPProf() {
  if (profilingServer) {
    if (auto closed = profilingServer->close(); !closed) {
      logger()->error("unable to stop pprof server", "error", closed.error());
    } else {
      logger()->warn("stopped pprof server");
    }
  }
  // Dropped even if closing failed, so the next toggle starts a new server.
  profilingServer.reset();
}

void togglePProf() {
  if (profilingServer) {
    stopPProf();
  } else {
    startPProf();
  }
}

void autostartPProf() {
  auto autostart = configStore().getBool(autostartKey());
  // An unreadable setting counts as off.
  if (autostart && *autostart) startPProf();
}

}  // namespace plova::cli
