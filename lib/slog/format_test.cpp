/*
 * Checks the text helpers against literal expected strings, mostly from tables of input and
 * output. The tables lean on edge cases: empty and invalid text, unit boundaries, trailing zeros
 * and negative values. The time layouts run in a fixture that can switch the time zone, since
 * those functions print local time.
 */
#include "lib/slog/format.h"

#include <csignal>

#include <gtest/gtest.h>

#include "lib/slog/test_support.h"

namespace plova::slog {
namespace {

using testing::kTime;
using namespace std::chrono_literals;

TEST(FormatTest, Quoting) {
  struct Case {
    std::string_view in;
    const char* out;  // as appendText writes it
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"line\nfeed", R"("line\nfeed")"},
      {"tab\t", R"("tab\t")"},
      {"bell\x01", R"("bell\x01")"},
      {"\x1b[1m", R"("\x1b[1m")"},
      {"bad\xff", R"("bad\xff")"},
      {"µs", "µs"},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"ls\u2028", "\"ls\\u2028\""},
      {"/path/to:12", "/path/to:12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendText(out, c.in);
    EXPECT_EQ(out, c.out);
    // Quoting adds at least the two quote marks, so output that differs from the input is the same
    // as needing quotes.
    EXPECT_EQ(needsQuoting(c.in), out != c.in);
  }
}

TEST(FormatTest, KeepRawEscapeLeavesColourCodes) {
  std::string out;
  // The newline in the same text shows that the mode spares ESC alone.
  appendText(out, "a \x1b[91mb\x1b[0m\n", EscapeChar::kKeepRaw);
  EXPECT_EQ(out, "\"a \x1b[91mb\x1b[0m\\n\"");
}

TEST(FormatTest, Durations) {
  struct Case {
    Duration d;
    const char* text;
  };
  // 999999999 ns is one short of a second and must stay in milliseconds. 3723 s is 3600 + 120 + 3,
  // hence 1h2m3, and the 5 ms keep their leading zeros as .005.
  const Case kCases[] = {
      {0s, "0s"},          {1ns, "1ns"},         {1500ns, "1.5µs"},
      {250ms, "250ms"},    {1500ms, "1.5s"},     {-1500ms, "-1.5s"},
      {61s, "1m1s"},       {2h, "2h0m0s"},       {3723s + 5ms, "1h2m3.005s"},
      {999999999ns, "999.999999ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationText(c.d), c.text);
  }
}

class TimeFormatTest : public testing::ZoneTest {};

TEST_F(TimeFormatTest, LayoutsInUtcAndWithOffset) {
  std::string millis, nano, console, plain;
  appendTimeMillis(millis, kTime);
  appendTimeNano(nano, kTime);
  appendTimeConsole(console, kTime);
  appendTimePlain(plain, kTime);
  EXPECT_EQ(millis, "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(nano, "2024-03-05T14:07:09.123456789Z");
  EXPECT_EQ(console, "03-05|14:07:09.123");
  EXPECT_EQ(plain, "2024/03/05 14:07:09");

  // POSIX zone strings count hours west of UTC as positive, so "+5:30" prints as -05:30 and 14:07
  // becomes 08:37.
  setZone("XYZ+5:30");
  std::string west, whole;
  appendTimeMillis(west, kTime);
  // Swaps the fraction .123456789 for exactly .5, to show that trailing zeros are dropped.
  appendTimeNano(whole, kTime - 123456789ns + 500ms);
  EXPECT_EQ(west, "2024-03-05T08:37:09.123-05:30");
  EXPECT_EQ(whole, "2024-03-05T08:37:09.5-05:30");
}

TEST(FormatTest, ValueTexts) {
  // The keys are given out of order to show that the text form sorts them.
  Map m{{"b", "x y"}, {"a", 1}};
  EXPECT_EQ(valueText(Value(m)), "map[a:1 b:x y]");
  const std::map<std::string, std::string> annotations{{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(valueText(Value(annotations)), "map[a:2 z:1]");
  EXPECT_EQ(valueText(Value(Signal{SIGINT})), "interrupt");
  EXPECT_EQ(valueText(Value(Signal{SIGTERM})), "terminated");
  EXPECT_EQ(valueText(Value(Signal{SIGUSR2})), "user defined signal 2");
  EXPECT_EQ(valueText(Value(Error("boom"))), "boom");
  EXPECT_EQ(valueText(Value(2.5)), "2.5");
  EXPECT_EQ(valueText(Value(-3)), "-3");
  EXPECT_EQ(valueText(Value(true)), "true");
}

TEST(FormatTest, JsonStringEscapes) {
  std::string out;
  // Covers a quote, a backslash, a short escape, a numeric escape, an invalid byte and a valid
  // non-ASCII letter, which stays as it is.
  appendJsonString(out, "q\"b\\n\n\x01\xff\u00e9");
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\u0001\\ufffd\u00e9\"");
}

}  // namespace
}  // namespace plova::slog
