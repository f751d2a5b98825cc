/*
 * Checks the level names on and between the named levels, and that a display table overrides the
 * standard names for exact matches only.
 */
#include "lib/slog/level.h"

#include <gtest/gtest.h>

namespace plova::slog {
namespace {

TEST(LevelTest, StandardAndShortNames) {
  struct Case {
    int level;
    const char* name;
    const char* short_name;
  };
  // The cases cover each named level, values between them, and values beyond both ends, where the
  // offset keeps growing.
  constexpr Case kCases[] = {
      {-10, "DEBUG-6", "DBG-6"}, {-8, "DEBUG-4", "DBG-4"}, {-6, "DEBUG-2", "DBG-2"},
      {-4, "DEBUG", "DBG"},      {-2, "DEBUG+2", "DBG+2"}, {-1, "DEBUG+3", "DBG+3"},
      {0, "INFO", "INF"},        {1, "INFO+1", "INF+1"},   {3, "INFO+3", "INF+3"},
      {4, "WARN", "WRN"},        {7, "WARN+3", "WRN+3"},   {8, "ERROR", "ERR"},
      {11, "ERROR+3", "ERR+3"},  {12, "ERROR+4", "ERR+4"}, {20, "ERROR+12", "ERR+12"},
  };
  for (const Case& c : kCases) {
    // Adds the level to a failure message, since the cases share the same expectations.
    SCOPED_TRACE(c.level);
    EXPECT_EQ(levelString(Level{c.level}), c.name);
    EXPECT_EQ(levelShortString(Level{c.level}), c.short_name);
  }
}

TEST(LevelTest, DisplayNameUsesTableFirst) {
  constexpr LevelName kNames[] = {{Level{-8}, "TRACE"}, {Level{12}, "FATAL"}};
  EXPECT_EQ(levelDisplayName(Level{-8}, kNames), "TRACE");
  EXPECT_EQ(levelDisplayName(Level{12}, kNames), "FATAL");
  // Level 13 is not in the table, so it counts from error, 13 - 8 = 5, and not from "FATAL".
  EXPECT_EQ(levelDisplayName(Level{13}, kNames), "ERROR+5");
  EXPECT_EQ(levelDisplayName(Level{-10}, kNames), "DEBUG-6");
}

}  // namespace
}  // namespace plova::slog
