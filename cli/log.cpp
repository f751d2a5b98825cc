/*
 * Registers the logging options on the root command and later turns their configured values into
 * the process's default slog logger. initLog has to run before the command line is parsed.
 * setupLogger reads the settings from the configuration store, picks a writer for the target,
 * wraps it in a handler for the format and installs the result. A value it does not know ends it
 * with an error before anything is installed.
 */
#include "cli/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/cli.h"
#include "lib/slog/json_handler.h"
#include "lib/slog/keyvalue_handler.h"
#include "lib/slog/logger.h"
#include "lib/slog/pretty_handler.h"
#include "lib/slog/rewrite.h"
#include "lib/slog/writer.h"
#include "utils/log/log.h"

namespace plova::cli {
namespace {

// Registration and lookup both take their names from these helpers, so the two cannot drift apart.
std::string levelKey() { return key({"log", "level"}); }
std::string targetKey() { return key({"log", "target"}); }
std::string formatKey() { return key({"log", "format"}); }
std::string filePathKey() { return key({"log", "file", "path"}); }

// A failed lookup is treated like an empty value. The callers then report it in their own terms,
// for example as an unknown level or a missing file path.
std::string settingOrEmpty(const std::string& k) {
  auto v = configStore().getString(k);
  return v ? *v : std::string();
}

std::string lower(std::string s) {
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

const std::vector<std::string>& logLevels() {
  static const std::vector<std::string> levels = {"trace", "debug", "info", "warning", "error"};
  return levels;
}

void initLog() {
  auto& flags = rootCommand().persistentFlags();
  std::string names;
  // Joins the names into "trace, debug, info, warning, error", so the help text follows the list.
  for (const auto& l : logLevels()) {
    if (!names.empty()) names += ", ";
    names += l;
  }
  flags.addString(levelKey(), "", "warning", "Define minimum log level, one of: " + names + ".");
  flags.addString(targetKey(), "", "stderr", "Define log output target, one of: stdout, stderr, file.");
  flags.addString(formatKey(), "", "pretty", "Define log format, one of: json, keyvalue, pretty.");
  flags.addString(filePathKey(), "", "",
                  fmt::format("Path to log file. Only required if --log{}target is set to file.",
                              keyDelimiter()));
}

// Ignores case and also takes "warn", which logLevels() does not list; "WARN" gives 4. An empty
// setting is an error, not a default. Levels lie four apart and grow with severity, from -8 for
// trace to 8 for error.
Result<slog::Level> parseLogLevel() {
  const std::string value = settingOrEmpty(levelKey());
  const std::string l = lower(value);
  if (l == "info") return slog::Level{0};
  if (l == "warn" || l == "warning") return slog::Level{4};
  if (l == "debug") return slog::Level{-4};
  if (l == "error") return slog::Level{8};
  if (l == "trace") return slog::Level{-8};
  // Quotes the value as configured, not its lower-case form.
  return fail(Error::wrapping(Error(kUnknownLogLevel), fmt::format("unknown log level: {}", value)));
}

Status setupLogger() {
  const slog::Level level = PLOVA_TRY(parseLogLevel());
  const std::string format = settingOrEmpty(formatKey());
  const std::string target = settingOrEmpty(targetKey());

  std::shared_ptr<slog::Writer> writer;
  // Target and format are compared exactly, unlike the level, so "JSON" or "Stderr" is refused.
  if (target == "file") {
    const std::string path = settingOrEmpty(filePathKey());
    if (path.empty()) {
      return fail(Error::wrapping(Error(kLogFilePathRequired),
                                  fmt::format("log file path required, but was: {}", path)));
    }
    // The handle stays open for the rest of the process.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return fail(errnoError("open", path, errno));
    writer = slog::fdWriter(fd);
  } else if (target == "stderr") {
    writer = slog::fdWriter(STDERR_FILENO);
  } else if (target == "stdout") {
    writer = slog::fdWriter(STDOUT_FILENO);
  } else {
    return fail(Error(kUnknownLogTarget));
  }

  slog::HandlerOptions options;
  options.level = level;
  options.add_source = true;
  std::shared_ptr<slog::Handler> handler;
  if (format == "json") {
    options.replace_attr = slog::rewriteLevelNames(log::LevelNames);
    // The options are moved from, so they must not be used after the handler is made.
    handler = slog::makeJsonHandler(writer, std::move(options));
  } else if (format == "keyvalue" || format == "text") {
    options.replace_attr = slog::rewriteLevelNames(log::LevelNames);
    handler = slog::makeKeyValueHandler(writer, std::move(options));
  } else if (format == "pretty") {
    options.replace_attr = slog::rewriteConsole();
    handler = slog::makePrettyHandler(writer, std::move(options));
  } else {
    return fail(Error::wrapping(Error(kUnknownLogFormat), fmt::format("unknown log format: {}", format)));
  }
  // Reached only when each setting was accepted; on an earlier return the previous default logger
  // stays in place.
  slog::setDefault(std::make_shared<slog::Logger>(std::move(handler)));
  return {};
}

}  // namespace plova::cli
