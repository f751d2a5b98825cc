/*
 * Turns a numeric level into text by picking a named base level and appending the signed distance
 * to it. The long and short forms share one range search and differ in the base names alone.
 */
#include "lib/slog/level.h"

#include <utility>

#include <fmt/core.h>

namespace plova::slog {
namespace {

std::string withOffset(std::string_view base, int offset) {
  if (offset == 0) return std::string(base);
  // The + flag forces a sign on positive offsets too.
  return fmt::format("{}{:+d}", base, offset);
}

std::string name(Level level, std::string_view debug, std::string_view info,
                 std::string_view warn, std::string_view error) {
  const int l = std::to_underlying(level);
  // Levels below debug also land here with a negative offset: -6 - (-4) gives "DEBUG-2".
  if (level < kLevelInfo) return withOffset(debug, l - std::to_underlying(kLevelDebug));
  if (level < kLevelWarn) return withOffset(info, l - std::to_underlying(kLevelInfo));
  if (level < kLevelError) return withOffset(warn, l - std::to_underlying(kLevelWarn));
  return withOffset(error, l - std::to_underlying(kLevelError));
}

}  // namespace

std::string levelString(Level level) { return name(level, "DEBUG", "INFO", "WARN", "ERROR"); }

std::string levelShortString(Level level) { return name(level, "DBG", "INF", "WRN", "ERR"); }

std::string levelDisplayName(Level level, std::span<const LevelName> names) {
  // Entries match on the exact level, and the first match wins over later duplicates.
  for (const LevelName& n : names) {
    if (n.level == level) return std::string(n.name);
  }
  return levelString(level);
}

}  // namespace plova::slog
