/*
 * Logs the start and stop of a daemon as a warning, followed by the build details at debug level.
 * Both hooks share logDaemon and return success, so logging never stops the command.
 */
#include "cli/daemon.h"

#include "cli/cli.h"
#include "version/version.h"

namespace plova::cli {
namespace {

void logDaemon(std::string_view message, const cmd::Command& command) {
  // At warning level the message still appears when the logger drops the debug details below.
  logger()->warn(message, "command", command.name(), "version", version::Version);
  slog::Map info;
  info.emplace("version", slog::Value(version::Version));
  info.emplace("builder", slog::Value(version::Builder));
  info.emplace("builderextra", slog::Value(version::BuilderExtra));
  info.emplace("builddate", slog::Value(version::BuildDate));
  info.emplace(std::string(version::ToolchainVersionKey), slog::Value(version::ToolchainVersion));
  logger()->debug("verbose version info", "version_info", slog::Value(std::move(info)));
}

}  // namespace

Status daemonPreRunE(cmd::Command& command, const cmd::Args& /*args*/) {
  logDaemon("starting daemon", command);
  return {};
}

Status daemonPostRunE(cmd::Command& command, const cmd::Args& /*args*/) {
  logDaemon("stopping daemon", command);
  return {};
}

}  // namespace plova::cli
