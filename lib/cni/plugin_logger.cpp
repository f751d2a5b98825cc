/*
 * Formats log records and hands them to a line sink and, if one is set, a record sink. A record's
 * fields are gathered in a sorted map, with the logger's own first and those of the call after
 * them, and then written in the plain or the coloured style. Loggers made by with() share one
 * Core, and so the sinks, the clock, the start time and the mutex, while each has its own list of
 * fields.
 */
#include "lib/cni/plugin_logger.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <map>
#include <mutex>

#include "lib/cni/io.h"
#include "lib/cni/quote.h"

namespace plova::cni {

struct PluginLogger::Core {
  Sink sink;
  RecordSink records;
  Style style;
  WallClock now;
  // Taken from the steady clock, so the seconds in the coloured form do not jump when the system
  // time is set.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mu;
};

namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  // Reached only by a value outside the enum.
  return "info";
}

int levelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return 31;
    case LogLevel::kWarning:
      return 33;
    case LogLevel::kInfo:
      return 36;
    case LogLevel::kDebug:
      return 37;
  }
  return 36;
}

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "café" has five bytes and
// gives 4.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// One character outside the bare set quotes the whole value. An empty value has none, so it stays
// bare and a field reads "key=".
std::string logValue(std::string_view value) {
  for (char c : value) {
    if (!bareChar(c)) return quote(value);
  }
  return std::string(value);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC: -18000 gives "-05:00", and 19800 gives "+05:30", since 19800 / 60 is 330
  // and 330 % 60 is 30. The sign is written separately so that both parts are computed from a
  // positive number.
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// The result of a write to standard error is dropped, since log() has no way to report it.
PluginLogger::PluginLogger()
    : PluginLogger([w = fdWriter(2)](std::string_view line) { (void)w(line); },
                   ::isatty(2) == 1 ? Style::kColored : Style::kPlain) {}

PluginLogger::PluginLogger(Sink sink, Style style, WallClock now)
    : PluginLogger(std::move(sink), style, RecordSink(), std::move(now)) {}

PluginLogger::PluginLogger(Sink sink, Style style, RecordSink records, WallClock now)
    : core_(std::make_shared<Core>()) {
  core_->sink = std::move(sink);
  core_->records = std::move(records);
  core_->style = style;
  core_->now = now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); });
}

PluginLogger PluginLogger::with(LogField field) const {
  PluginLogger copy = *this;
  copy.fields_.push_back(std::move(field));
  return copy;
}

void PluginLogger::log(LogLevel level, std::string_view msg,
                       const std::vector<LogField>& extra) const {
  // Relies on LogLevel being declared from least to most severe.
  if (level < LogLevel::kInfo) return;
  std::map<std::string, std::string> fields;
  // A field named like one of the line's own keys is renamed, "level" to "fields.level", so the
  // line has no key twice. A later put replaces an earlier one of the same key, so `extra` wins
  // over the logger's fields and a newer with() over an older one.
  auto put = [&](const LogField& f) {
    const bool clash = f.key == "time" || f.key == "msg" || f.key == "level";
    fields[clash ? "fields." + f.key : f.key] = f.value;
  };
  for (const auto& f : fields_) put(f);
  for (const auto& f : extra) put(f);

  std::string line;
  if (core_->style == Style::kPlain) {
    line = fmt::format("time={} level={} msg={}", logValue(rfc3339Local(core_->now())),
                       levelName(level), logValue(msg));
    for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, logValue(v));
  } else {
    const int color = levelColor(level);
    // Four letters for each level, so the columns line up: "WARN", "ERRO".
    std::string upper(levelName(level).substr(0, 4));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - core_->start)
                          .count();
    std::string text(msg);
    // A final line break would split the record, as the line gets its own below. Only the text is
    // trimmed; the record sink receives `msg` unchanged.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t runes = runeCount(text);
    // Padded by characters, not bytes, so that fields start in the same column after non-ASCII
    // text too. Longer messages are not cut.
    if (runes < 44) text.append(44 - runes, ' ');
    line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {} ", color, upper, secs, text);
    for (const auto& [k, v] : fields) {
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", color, k, logValue(v));
    }
  }
  line += '\n';
  // The lock keeps records of loggers with the same Core from mixing. Both sinks run while it is
  // held, and the mutex is not recursive, so a sink must not log through a logger sharing this
  // Core.
  std::lock_guard lock(core_->mu);
  core_->sink(line);
  if (core_->records) core_->records(level, msg, fields);
}

}  // namespace plova::cni
