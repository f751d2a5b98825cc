// Severity levels: plain integers, larger is more severe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plova::slog {

enum class Level : int {};

inline constexpr Level kLevelDebug{-4};
inline constexpr Level kLevelInfo{0};
inline constexpr Level kLevelWarn{4};
inline constexpr Level kLevelError{8};

// "DEBUG", "INFO", "WARN" or "ERROR", with a signed offset from the nearest
// named level below (-6 is "DEBUG-2", 1 is "INFO+1", 12 is "ERROR+4").
std::string levelString(Level level);

// The console form: "DBG", "INF", "WRN", "ERR" with the same offsets.
std::string levelShortString(Level level);

// One entry of a table of display names for particular levels.
struct LevelName {
  Level level;
  std::string_view name;
};

// The table's name for the level, or the standard name.
std::string levelDisplayName(Level level, std::span<const LevelName> names);

}  // namespace plova::slog
