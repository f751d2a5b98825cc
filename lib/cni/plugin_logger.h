// The plugin's own logger: key=value lines on standard error at a fixed info
// threshold, coloured when standard error is a terminal.
#pragma once

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plova::cni {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// A field's value is its text; other values are formatted first.
struct LogField {
  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v) {}
  template <class T>
  LogField(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}

  std::string key;
  std::string value;
};

class PluginLogger {
 public:
  enum class Style { kPlain, kColored };
  using Sink = std::function<void(std::string_view line)>;
  // A record as written: its level, message and fields by key.
  using RecordSink = std::function<void(LogLevel level, std::string_view msg,
                                        const std::map<std::string, std::string>& fields)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Standard error; coloured when it is a terminal.
  PluginLogger();
  // `now` defaults to the system clock; the coloured form counts from creation.
  PluginLogger(Sink sink, Style style, WallClock now = {});
  // Hands each record to `records` as well as its line to `sink`.
  PluginLogger(Sink sink, Style style, RecordSink records, WallClock now = {});

  // A copy carrying one more field (replacing one of the same key).
  [[nodiscard]] PluginLogger with(LogField field) const;

  // Writes a record with this logger's fields and `extra` (record only).
  void log(LogLevel level, std::string_view msg, const std::vector<LogField>& extra = {}) const;
  void error(std::string_view msg, const std::vector<LogField>& extra = {}) const {
    log(LogLevel::kError, msg, extra);
  }
  void warning(std::string_view msg, const std::vector<LogField>& extra = {}) const {
    log(LogLevel::kWarning, msg, extra);
  }
  void info(std::string_view msg, const std::vector<LogField>& extra = {}) const {
    log(LogLevel::kInfo, msg, extra);
  }
  void debug(std::string_view msg, const std::vector<LogField>& extra = {}) const {
    log(LogLevel::kDebug, msg, extra);
  }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::vector<LogField> fields_;
};

// The value as the plain form writes it: bare when made only of ASCII
// letters, digits and "-._/@^+", else quoted.
std::string logValue(std::string_view value);

// Local time in RFC 3339 form with seconds and a numeric offset or "Z".
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace plova::cni
