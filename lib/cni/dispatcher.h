// The CNI plugin dispatcher: reads and checks the environment and the network
// configuration, negotiates the version, calls the handler of the command and
// turns every failure into a PluginError.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cni/environment.h"
#include "lib/cni/io.h"
#include "lib/cni/netns.h"
#include "lib/cni/plugin_error.h"
#include "lib/cni/version.h"

namespace plova::cni {

// A command handler; it prints its own result.
using Handler = std::function<Status(const CmdArgs&)>;

// An empty handler succeeds without output (GC and STATUS by default).
struct Handlers {
  Handler add;
  Handler check;
  Handler del;
  Handler status;
  Handler gc;
};

// The outside world of one invocation; system() gives the process's own.
struct DispatchIo {
  Getenv getenv;
  std::function<Result<std::string>()> read_stdin;
  Writer out;
  Writer err;
  std::function<Result<NamespaceId>(const std::string& path)> namespace_id;

  static DispatchIo system();
};

// Runs one invocation. Without CNI_COMMAND and with a non-empty `about`,
// writes `about` and the supported versions on standard error and succeeds.
// ADD and DEL refuse a CNI_NETNS that is the plugin's own namespace (unless
// CNI_NETNS_OVERRIDE is 1 or true) before the handler runs, so that nothing
// is written to the cluster or printed before the error object.
[[nodiscard]] std::expected<void, PluginError> dispatch(const Handlers& handlers,
                                                        const PluginInfo& info,
                                                        std::string_view about,
                                                        const DispatchIo& io = DispatchIo::system());

}  // namespace plova::cni
