/*
 * Runs parseJson over tables of inputs and checks whether each parses, what value comes out, and
 * how an error reads. One table covers the nesting limit, one covers valid JSON with out-of-range
 * numbers or lone surrogates, and one covers syntax errors. Each row runs under SCOPED_TRACE, so a
 * failure shows which input caused it.
 */
#include "lib/cni/json.h"

#include <gtest/gtest.h>

#include <string>

namespace plova::cni {
namespace {

// An empty `inner` leaves plain nested arrays: nested(2) is "[[]]", two levels deep.
std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonTest, RefusesNestingPastTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The object row wraps kMaxJsonDepth arrays in one object, 1001 levels in all, so it is refused
  // only if objects count as levels too. The two string rows are just 10 levels deep and fail if
  // brackets inside a string are counted.
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"one past it", nested(kMaxJsonDepth + 1), false},
      {"objects count too", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      {"left open", std::string(100000, '['), false},
      {"brackets inside strings do not count", nested(10, '"' + std::string(5000, '[') + '"'),
       true},
      {"escaped quotes keep the string open", nested(10, R"("\"[[[[")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message());
    // The row of 100000 open brackets only has to fail; its message is not compared. The refused
    // rows at 1001 levels are about 2000 bytes long, so theirs is.
    if (!c.ok && c.text.size() < 10000) {
      EXPECT_EQ(parsed.error().message(), "nested deeper than 1000 levels");
    }
  }
}

// Valid JSON that the decoder alone refuses is read as the CNI peers read
// it; what is kept must not change.
TEST(ParseJsonTest, ReadsValidJsonTheDecoderAloneRefuses) {
  // Numbers too large for a double become the largest finite one with their sign kept, and 1e-400
  // becomes 0.0. A surrogate escape without its partner turns into U+FFFD, while the character
  // after it survives, as the "z" and "A" rows show. The last rows guard against rewriting a
  // proper pair, or text in a string that merely looks like such a number or escape.
  const struct {
    const char* text;
    const char* want;  // compact form of the value read
  } cases[] = {
      {R"({"x":1e400})", R"({"x":1.7976931348623157e+308})"},
      {R"({"x":-1e400})", R"({"x":-1.7976931348623157e+308})"},
      {R"({"x":1e-400})", R"({"x":0.0})"},
      {R"({"x":"\ud800"})", "{\"x\":\"\xEF\xBF\xBD\"}"},
      {R"({"x":"\udc00z"})", "{\"x\":\"\xEF\xBF\xBDz\"}"},
      {R"({"x":"\ud800\u0041"})",
       "{\"x\":\"\xEF\xBF\xBD"
       "A\"}"},
      // kept as they were
      {R"({"x":"\ud83d\ude00"})", "{\"x\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"x":"1e400 \\ud800"})", R"({"x":"1e400 \\ud800"})"},
      {R"({"x":[12,-0.5,3E2]})", R"({"x":[12,-0.5,300.0]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseJson(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->dump(), c.want);
  }
}

TEST(ParseJsonTest, SyntaxErrorsInOurOwnWords) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":x})", "invalid character 'x' on line 1"},
      {"{\n\"a\":1,\n\"b\":\x01}", "invalid character 0x01 on line 3"},
      {R"({"a":1e})", "invalid character '}' on line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseJson(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.want);
    // The JSON library's exception texts carry this prefix, so finding it would mean that its
    // wording leaked through.
    EXPECT_EQ(parsed.error().message().find("json.exception"), std::string::npos);
  }
}

}  // namespace
}  // namespace plova::cni
