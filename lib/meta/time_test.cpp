/*
 * Exercises Time from text to JSON: parsing to whole seconds in UTC, refusal of malformed text,
 * flooring of sub-second parts, and the mapping between null and the zero time. The two parse
 * tests walk tables of literals, and SCOPED_TRACE names the row that failed.
 */
#include "lib/meta/time.h"

#include <gtest/gtest.h>

namespace plova::meta {
namespace {

TEST(TimeTest, ParsesRfc3339IntoWholeSecondsUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is taken off to reach UTC: 14:30 at +02:30 is 12:00Z, and 23:00 at -01:00 is
  // midnight of the next day, here also the next year.
  constexpr Case kCases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.999999Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T14:30:00+02:30", "2024-05-01T12:00:00Z"},
      {"2024-12-31T23:00:00-01:00", "2025-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = Time::parse(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->rfc3339(), c.utc);
    EXPECT_FALSE(t->isZero());
  }
}

TEST(TimeTest, RejectsMalformedText) {
  // The well-shaped rows fail on value: 2023 has no 29 February, and hour 24 and second 60 are out
  // of range.
  constexpr const char* kBad[] = {
      "",
      "2024-05-01",
      "2024-05-01 12:00:00Z",
      "2024-05-01T12:00:00",
      "2024-05-01T12:00:00z",
      "2024-05-01T12:00:00.Z",
      "2024-13-01T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:00:60Z",
      "2024-05-01T12:00:00+0200",
      "2024-05-01T12:00:00Zjunk",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto t = Time::parse(text);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message().find("invalid time"), std::string::npos);
  }
}

TEST(TimeTest, DropsSubSecondsAndEncodesZeroAsNull) {
  using namespace std::chrono;
  auto tp = sys_days(year(2024) / 5 / 1) + hours(12) + milliseconds(999);
  Time t(tp);
  EXPECT_EQ(toJson(t), "2024-05-01T12:00:00Z");
  EXPECT_EQ(toJson(Time()), nullptr);
  EXPECT_TRUE(Time().isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  // Before the epoch, flooring goes towards the past.
  EXPECT_EQ(Time(system_clock::time_point(milliseconds(-1))).rfc3339(), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, DecodesNullAsZeroAndRejectsOtherTypes) {
  // Starts from a non-zero time, so the check passes only if decoding null overwrites it.
  Time t = Time::fromUnix(5);
  ASSERT_TRUE(fromJson(nullptr, t));
  EXPECT_TRUE(t.isZero());
  ASSERT_TRUE(fromJson("2024-05-01T12:00:00Z", t));
  EXPECT_EQ(t.unixSeconds(), 1714564800);
  // A bare number is refused even though it equals the Unix seconds just decoded from text.
  auto st = fromJson(1714564800, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "expected string, got number");
}

}  // namespace
}  // namespace plova::meta
