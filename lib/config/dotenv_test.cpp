/*
 * Tests the dotenv reader and writer through their two public functions. Two tables cover accepted
 * and rejected texts, and a last test formats a tree and parses the result again, tying the
 * writer's quoting to the reader's rules.
 */
#include "lib/config/dotenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plova::config {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, ParsesLines) {
  struct Case {
    const char* name;
    const char* text;
    Entries want;
  };
  // The wanted entries are compared as a list, so file order counts as well as content. The entry
  // after the multi-line value checks that parsing resumes on the line below the closing quote.
  const Case cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"blanks around", "  A =  x y  \n", {{"A", "x y"}}},
      {"comments and blank lines", "# c\n\n  # d\nA=1\n", {{"A", "1"}}},
      {"inline comment", "A=x # c\nB=#not\nC= # only\n", {{"A", "x"}, {"B", "#not"}, {"C", ""}}},
      {"export", "export A=1\nexportB=2\n", {{"A", "1"}, {"exportB", "2"}}},
      {"empty", "A=\n", {{"A", ""}}},
      {"crlf", "A=1\r\nB=\"q\"\r\n", {{"A", "1"}, {"B", "q"}}},
      {"double quotes", R"(A="a # b\n\"c\"\\")", {{"A", "a # b\n\"c\"\\"}}},
      {"single quotes literal", R"(A='a\n $x' # c)", {{"A", R"(a\n $x)"}}},
      {"quoted spans lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"equals in value", "URL=http://h/?a=b", {{"URL", "http://h/?a=b"}}},
      {"key chars", "log-level=debug\na.b=c", {{"log-level", "debug"}, {"a.b", "c"}}},
  };
  for (const auto& c : cases) {
    // Names the failing row, as the rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = parseDotenv(c.text);
    // Stops the test here on a parse error, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DotenvTest, RejectsMalformedLines) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"A=1\nJUSTAWORD\n", "line 2: expected KEY=value, got \"JUSTAWORD\""},
      {"=1", "line 1: invalid key \"\""},
      {"A B=1", "line 1: invalid key \"A B\""},
      {"A=\"open\nB=2", "line 1: unterminated quoted value"},
      {"A='x' y", "line 1: unexpected \"y\" after quoted value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDotenv(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(DotenvTest, FormatsSortedUpperCaseLinesThatReadBack) {
  // The list must come out as one LIST line, not one line per item, and only the last value has
  // features that force quotes.
  nlohmann::json tree = {{"log", {{"level", "debug"}, {"file", {{"path", "/x"}}}}},
                         {"n", 3},
                         {"on", true},
                         {"list", {"a", "b"}},
                         {"tricky", " lead # hash\nnext \"q\""}};
  std::string text = formatDotenv(tree);
  EXPECT_EQ(text,
            "LIST=[a b]\nLOG_FILE_PATH=/x\nLOG_LEVEL=debug\nN=3\nON=true\n"
            "TRICKY=\" lead # hash\\nnext \\\"q\\\"\"\n");
  auto back = parseDotenv(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_THAT(*back, testing::Contains(std::pair<std::string, std::string>(
                         "TRICKY", " lead # hash\nnext \"q\"")));
}

}  // namespace
}  // namespace plova::config
