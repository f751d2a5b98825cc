/*
 * Checks quote() on a table of inputs: quotes, backslashes and control bytes come out escaped,
 * while the accented letter in the last row passes through unchanged.
 */
#include "lib/cmd/quote.h"

#include <gtest/gtest.h>

namespace plova::cmd {
namespace {

TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"YAML", R"("YAML")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n\ttab", R"("line\n\ttab")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"café", "\"café\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quote(in), want);
  }
}

}  // namespace
}  // namespace plova::cmd
