/*
 * Runs one plugin invocation from environment to handler. dispatch() reads the environment first,
 * answers VERSION or the about text at once, and otherwise reads the configuration from standard
 * input and checks its name and version. The command then picks its own sequence of version
 * checks, namespace check and handler. Each step returns an Outcome, and the first failure is
 * returned to the caller unchanged. All input and output goes through DispatchIo, so a caller can
 * replace the process's own streams and environment.
 */
#include "lib/cni/dispatcher.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cctype>

#include "lib/cni/json.h"
#include "lib/cni/quote.h"

namespace plova::cni {

namespace {

using Outcome = std::expected<void, PluginError>;

std::unexpected<PluginError> pluginError(std::uint32_t code, std::string msg,
                                         std::string details = "") {
  return std::unexpected(PluginError{code, std::move(msg), std::move(details)});
}

// The configuration's "name" must be present and valid; the input must be an object.
Outcome checkNetworkConfig(const Json& conf) {
  // The type is checked before any field is read, so a JSON array or number gets an error that
  // names its type.
  if (!conf.is_object()) {
    return pluginError(kErrDecodingFailure,
                       fmt::format("error unmarshall network config: cannot decode {} into a "
                                   "network configuration object",
                                   jsonTypeName(conf)));
  }
  auto name = getString(conf, "name");
  if (!name) {
    return pluginError(kErrDecodingFailure,
                       "error unmarshall network config: " + name.error().message());
  }
  // An empty name has its own message, ahead of the character check.
  if (name->empty()) return pluginError(kErrInvalidNetworkConfig, "missing network name");
  if (!validName(*name)) {
    return pluginError(kErrInvalidNetworkConfig, "invalid characters found in network name", *name);
  }
  return {};
}

// Both gates of CHECK, GC and STATUS: the configuration's version must be at
// least `minimum` and some supported version at least the configuration's.
Outcome versionGate(const std::string& config_version, std::string_view minimum,
                    const PluginInfo& info, std::string_view command) {
  // A version that cannot be compared is a decoding failure, not an incompatibility.
  auto cmp = compareVersions(config_version, minimum);
  if (!cmp) return pluginError(kErrDecodingFailure, cmp.error().message());
  if (*cmp < 0) {
    return pluginError(kErrIncompatibleVersion,
                       fmt::format("config version does not allow {}", command));
  }
  // One supported version at or above the configured one is enough. With 0.4.0 and 1.0.0
  // supported, a configuration at 0.5.0 passes here, but versionCheck() then refuses it.
  for (const auto& v : info.supported) {
    auto c = compareVersions(v, config_version);
    if (!c) return pluginError(kErrDecodingFailure, c.error().message());
    if (*c >= 0) return {};
  }
  return pluginError(kErrIncompatibleVersion,
                     fmt::format("plugin version does not allow {}", command));
}

// Needs an exact text match with a supported version; a newer one does not stand in for it.
Outcome versionCheck(const std::string& config_version, const PluginInfo& info) {
  for (const auto& v : info.supported) {
    if (v == config_version) return {};
  }
  return pluginError(kErrIncompatibleVersion, "incompatible CNI versions",
                     fmt::format("config is {}, plugin supports {}", quote(config_version),
                                 quoteList(info.supported)));
}

bool overrideSet(std::string_view v) {
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true";
}

// The plugin must not run inside the namespace it is asked to configure.
Outcome checkNamespace(const CmdArgs& args, const DispatchIo& io) {
  // The override skips both lookups, so a failing lookup of the plugin's own namespace cannot stop
  // the call either.
  if (overrideSet(args.netns_override)) return {};
  auto own = io.namespace_id(kOwnNetnsPath);
  if (!own)
    return pluginError(kErrInvalidNetNS, "get plugin's netns failed", own.error().message());
  auto given = io.namespace_id(args.netns);
  // A path whose id cannot be read counts as a different namespace and passes; only the lookup of
  // the plugin's own namespace is fatal.
  if (given && *given == *own) {
    return pluginError(kErrInvalidNetNS,
                       "plugin's netns and netns from CNI_NETNS should not be the same");
  }
  return {};
}

Outcome runHandler(const Handler& handler, const CmdArgs& args) {
  // Calling an empty std::function would throw, so a command without a handler ends here as a
  // success.
  if (!handler) return {};
  Status st = handler(args);
  if (!st) return std::unexpected(toPluginError(st.error()));
  return {};
}

}  // namespace

DispatchIo DispatchIo::system() {
  return DispatchIo{
      processGetenv(),
      [] { return readAll(STDIN_FILENO); },
      fdWriter(STDOUT_FILENO),
      fdWriter(STDERR_FILENO),
      namespaceId,
  };
}

std::expected<void, PluginError> dispatch(const Handlers& handlers, const PluginInfo& info,
                                          std::string_view about, const DispatchIo& io) {
  auto env = readEnvironment(io.getenv);
  if (!env) {
    const bool no_command = io.getenv("CNI_COMMAND").value_or("").empty();
    // The about text needs all three conditions. If CNI_COMMAND is set and something else in the
    // environment is wrong, the error is returned below.
    if (env.error().code == kErrInvalidEnvironment && no_command && !about.empty()) {
      std::string versions;
      for (const auto& v : info.supported) versions += (versions.empty() ? "" : ", ") + v;
      (void)io.err(fmt::format("{}\nCNI protocol versions supported: {}\n", about, versions));
      return {};
    }
    return std::unexpected(env.error());
  }
  const std::string& command = env->command;
  // This is a reference into env, so the configuration text stored in it below reaches the
  // handler.
  CmdArgs& args = env->args;

  // VERSION is answered before standard input is read, so it needs no configuration.
  if (command == "VERSION") {
    if (auto st = io.out(versionObject(info)); !st) {
      return pluginError(kErrIOFailure, st.error().message());
    }
    return {};
  }

  auto input = io.read_stdin();
  if (!input) {
    return pluginError(kErrIOFailure,
                       fmt::format("error reading from stdin: {}", input.error().message()));
  }
  // The raw text is kept for the handler, while the parsed form serves only the checks here.
  args.stdin_data = std::move(*input);
  auto conf = parseJson(args.stdin_data);
  if (!conf) {
    return pluginError(kErrDecodingFailure,
                       "error unmarshall network config: " + conf.error().message());
  }
  if (auto ok = checkNetworkConfig(*conf); !ok) return ok;
  auto version = getString(*conf, "cniVersion");
  if (!version) {
    return pluginError(kErrDecodingFailure,
                       "decoding version from network config: " + version.error().message());
  }
  // An empty version is treated as 0.1.0, and it must still be in the supported list to pass
  // versionCheck().
  const std::string config_version = version->empty() ? "0.1.0" : *version;

  // ADD refuses the plugin's own namespace before it allocates anything. DEL
  // releases first: refusing it up front would leave the Lease behind on a
  // call the runtime may repeat for ever.
  if (command == "ADD") {
    if (auto ok = versionCheck(config_version, info); !ok) return ok;
    if (auto ok = checkNamespace(args, io); !ok) return ok;
    return runHandler(handlers.add, args);
  }
  if (command == "DEL") {
    if (auto ok = versionCheck(config_version, info); !ok) return ok;
    // A failed handler returns its own error, and the namespace is then not checked at all.
    if (auto ok = runHandler(handlers.del, args); !ok) return ok;
    return checkNamespace(args, io);
  }
  if (command == "CHECK") {
    // The gate runs before the exact match so that an old configuration, such as 0.3.1, is told
    // that its version does not allow CHECK, not just that the versions are incompatible.
    if (auto ok = versionGate(config_version, "0.4.0", info, "CHECK"); !ok) return ok;
    if (auto ok = versionCheck(config_version, info); !ok) return ok;
    return runHandler(handlers.check, args);
  }
  if (command == "GC" || command == "STATUS") {
    if (auto ok = versionGate(config_version, "1.1.0", info, command); !ok) return ok;
    if (auto ok = versionCheck(config_version, info); !ok) return ok;
    return runHandler(command == "STATUS" ? handlers.status : handlers.gc, args);
  }
  // A command without a branch above ends here, after the configuration was read, so a bad
  // configuration is reported first.
  return pluginError(kErrInvalidEnvironment, fmt::format("unknown CNI_COMMAND: {}", command));
}

}  // namespace plova::cni
