// The logging options and the logger that operational commands install.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/slog/level.h"

namespace plova::cli {

inline constexpr ErrorValue kUnknownLogLevel{"unknown log level"};
inline constexpr ErrorValue kLogFilePathRequired{"log file path required"};
inline constexpr ErrorValue kUnknownLogTarget{"unknown log target defined"};
inline constexpr ErrorValue kUnknownLogFormat{"unknown log format"};

// Registers log-level, log-target, log-format and log-file-path on the
// root's persistent options.
void initLog();

// The documented level names, least severe first.
const std::vector<std::string>& logLevels();

// The configured minimum level.
Result<slog::Level> parseLogLevel();

// Builds the configured logger and installs it as the process-wide default.
Status setupLogger();

}  // namespace plova::cli
