/*
 * Checks the configuration codecs through their public functions, mostly with tables of inputs and
 * the JSON tree or error text each should give. The decoding tests cover values, YAML scalar
 * types, malformed documents and nesting limits; the encoding tests pin the JSON layout and then
 * feed encoder output back through the decoder. A result is asserted to be a success before it is
 * dereferenced, and asserted to be a failure before its error is read.
 */
#include "lib/config/formats.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>

#include "lib/config/errors.h"

namespace plova::config {
namespace {

using nlohmann::json;

// The json, toml, yaml and yml rows spell the same settings and share one expected tree, so a
// decoder that types a value differently fails here. The dotenv and env rows expect text only:
// PORT=8080 gives the string "8080", not a number. An empty YAML or TOML document must give an
// empty object rather than null.
TEST(FormatsTest, DecodesEachFormat) {
  // nlohmann reads a braced list as an object only when every element is a two-item list that
  // starts with a string. Hence {"a", "b"} is an array, while {{"level", "debug"}} is an object
  // with one entry.
  const json typed = {{"name", "x"},  {"port", 8080},       {"debug", true},
                      {"ratio", 1.5}, {"list", {"a", "b"}}, {"log", {{"level", "debug"}}}};
  struct Case {
    const char* ext;
    const char* text;
    json want;
  };
  const Case cases[] = {
      {"json",
       R"({"name": "x", "port": 8080, "debug": true, "ratio": 1.5, "list": ["a", "b"],
           "log": {"level": "debug"}})",
       typed},
      {"toml",
       "name = 'x'\nport = 8080\ndebug = true\nratio = 1.5\nlist = ['a', 'b']\n[log]\nlevel = "
       "\"debug\"\n",
       typed},
      {"yaml", "name: x\nport: 8080\ndebug: true\nratio: 1.5\nlist: [a, b]\nlog:\n  level: debug\n",
       typed},
      {"yml",
       "name: x\nport: 8080\ndebug: true\nratio: 1.5\nlist:\n  - a\n  - b\nlog: {level: debug}\n",
       typed},
      {"dotenv", "NAME=x\nPORT=8080\n", {{"NAME", "x"}, {"PORT", "8080"}}},
      {"env", "export A=1", {{"A", "1"}}},
      {"yaml", "", json::object()},
      {"toml", "", json::object()},
      {"toml", "when = 1979-05-27T07:32:00Z\n", {{"when", "1979-05-27T07:32:00Z"}}},
      // A line-ending backslash trims up to the next letter, here a
      // non-ASCII one, which toml++'s whitespace table once reached its
      // unreachable branch on (the sanitizers stop there).
      {"toml",
       "s = \"\"\"gr\\\n  \xc3\xbc\xc3\x9f \xce\xb1\"\"\"\n",
       {{"s", "gr\xc3\xbc\xc3\x9f \xce\xb1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + ": " + c.text);
    auto got = decodeConfig(c.ext, c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each value is pasted after "v: " and goes through the YAML parser, so quotes and tags in the
// table take effect: '8080' and !!str 12 stay text. 99999999999999999999 does not fit a 64-bit
// integer and falls back to the double 1e20, whereas 1e400 and 1e-400 do not fit a double either
// and stay as written.
TEST(FormatsTest, ResolvesYamlScalarsByCoreSchema) {
  struct Case {
    const char* value;
    json want;
  };
  const Case cases[] = {
      {"8080", 8080},       {"-12", -12},       {"'8080'", "8080"},
      {"0x1F", 31},         {"0o17", 15},       {"1e3", 1000.0},
      {".5", 0.5},          {"true", true},     {"FALSE", false},
      {"\"true\"", "true"}, {"yes", "yes"},     {"on", "on"},
      {"~", nullptr},       {"null", nullptr},  {"", nullptr},
      {"!!str 12", "12"},   {"1.2.3", "1.2.3"}, {"99999999999999999999", 1e20},
      {"1e400", "1e400"},   {"1e-400", "1e-400"},
      {"+5", 5},            {"+", "+"},         {"0x", "0x"},
      {"0xg", "0xg"},       {"0o8", "0o8"},     {"1.", 1.0},
      {".", "."},           {"1e", "1e"},       {"-1.5E+2", -150.0},
      {"1_000", "1_000"},   {"+.Inf", HUGE_VAL}, {"-.INF", -HUGE_VAL},
      {".infinity", ".infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = decodeConfig("yaml", std::string("v: ") + c.value);
    ASSERT_TRUE(got) << got.error().message();
    // An integer and a float of equal value compare equal in nlohmann::json, so a row tells text
    // from number but not 1000 from 1000.0.
    EXPECT_EQ((*got)["v"], c.want);
  }
  // NaN is unequal to itself, so it cannot be a row in the table and needs its own check.
  auto nan = decodeConfig("yaml", "v: .NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)["v"].get<double>()));
  // Long enough to run a backtracking matcher out of stack.
  const std::string digits(200'000, '7');
  // This many digits overflow both the integer and the double conversion, so the scalar must come
  // back as its own text.
  auto longNumber = decodeConfig("yaml", "v: " + digits);
  ASSERT_TRUE(longNumber) << longNumber.error().message();
  EXPECT_EQ((*longNumber)["v"], digits);
}

TEST(FormatsTest, MalformedInputIsAParseError) {
  struct Case {
    const char* ext;
    const char* text;
    const char* detail;  // part of the decoder's message
  };
  // In the row of chained aliases, a converts to 11 values, b to 111, c to 1,111 and d to 11,111.
  // With the root that makes 12,345, so the reader's budget of 100,000 values runs out inside e,
  // long before i is reached.
  const Case cases[] = {
      {"json", "{\"a\": ", "parse error"},
      {"json", "[1, 2]", "json: the document is not an object"},
      {"toml", "a = \n", "toml: line 1"},
      {"toml", "a = 1\na = 2\n", "toml: line 2"},
      // Letters where whitespace may stand (see the case above).
      {"toml", "at = 07:3\xce\xbf" "00\n", "toml: line 1"},
      {"toml", "k\xef\xb3\xbf = 1\n", "toml: line 1"},
      {"toml", "a = 1\nb = 2 \xd0\x96\n", "toml: line 2"},
      {"yaml", "a: [1, 2\n", "yaml-cpp"},
      {"yaml", "- a\n- b\n", "yaml: the document is not a mapping"},
      {"yaml", "? [a, b]\n: c\n", "mapping key is not a scalar"},
      // Nine levels of ten aliases each: 10^9 values from a few hundred bytes.
      {"yaml",
       "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
       "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\nh: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
       "i: [*h,*h,*h,*h,*h,*h,*h,*h,*h,*h]\n",
       "yaml: document contains excessive aliasing"},
      // An alias inside the node it names stands for an infinite tree.
      {"yaml", "a: &a [1, *a]\n", "yaml: line 1: an alias refers to a node that contains it"},
      {"yaml", "a: &a\n  b:\n    c: *a\n", "an alias refers to a node that contains it"},
      {"dotenv", "NOEQUALS\n", "line 1: expected KEY=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + ": " + c.text);
    auto got = decodeConfig(c.ext, c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kConfigParseError));
    EXPECT_TRUE(got.error().message().starts_with("While parsing config: "))
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.detail), std::string::npos) << got.error().message();
  }
}

// Aliases chain nesting past what the parser itself allows in one place;
// the reader stops at its own limit rather than at the end of the stack.
TEST(FormatsTest, YamlAliasesNestOnlySoDeep) {
  // Line i wraps an alias to line i-1 in 100 brackets, so a0 is 100 sequences deep and a8 is 900,
  // although no line of the text nests deeper than 100.
  auto chain = [](int links) {
    std::string text;
    for (int i = 0; i < links; ++i) {
      text += fmt::format("a{}: &a{} ", i, i) + std::string(100, '[');
      text += i == 0 ? "x" : fmt::format("*a{}", i - 1);
      text += std::string(100, ']') + "\n";
    }
    return text;
  };
  // The 900 sequences of a8 plus the root mapping make 901 levels, which is under the limit of
  // 1,000.
  auto shallow = decodeConfig("yaml", chain(9));
  ASSERT_TRUE(shallow) << shallow.error().message();
  auto inner = (*shallow)["a8"];
  // Each step peels off one sequence, and 900 steps leave the scalar. Assigning an element over
  // its own container works because json's assignment takes its argument by value, which copies
  // the element first.
  for (int i = 0; i < 900; ++i) inner = inner.at(0);
  EXPECT_EQ(inner, "x");

  // The limit is already met in a9: its 1,000 sequences and the root would make 1,001 levels.
  auto deep = decodeConfig("yaml", chain(11));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nested deeper than 1000 levels"), std::string::npos)
      << deep.error().message();
}

// These extensions are recognised, yet both directions must fail, each with its own message;
// encoding also carries kEncoderNotFound so that callers can tell the case by code.
TEST(FormatsTest, ExtensionsWithoutCodec) {
  for (std::string_view ext : {"properties", "props", "prop", "hcl", "tfvars", "ini"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(isSupportedExtension(ext));
    auto decoded = decodeConfig(ext, "a=1");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "While parsing config: decoder not found for this format");
    auto encoded = encodeConfig(ext, json::object());
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().is(kEncoderNotFound));
    EXPECT_EQ(encoded.error().message(),
              "While marshaling config: encoder not found for this format");
  }
  EXPECT_FALSE(isSupportedExtension("YAML"));
  EXPECT_FALSE(isSupportedExtension("xml"));
}

// Only the last path element counts, so the dot in "a.b/config" is ignored, and the last dot wins
// in "c.tar.json". Case is kept.
TEST(FormatsTest, ExtensionOf) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {{"c.yaml", "yaml"}, {"/etc/x/c.YAML", "YAML"},
                        {"a.b/config", ""}, {"dir/c.tar.json", "json"},
                        {"noext", ""},      {"trailing.", ""}};
  for (const auto& c : cases) EXPECT_EQ(extensionOf(c.path), c.want) << c.path;
}

// Pins the exact text, including the final newline. The keys come out sorted because
// nlohmann::json keeps objects in a sorted map by default.
TEST(FormatsTest, JsonIsIndentedByTwoBlanks) {
  auto text = encodeConfig("json", json{{"log", {{"level", "info"}}}, {"n", 1}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"log\": {\n    \"level\": \"info\"\n  },\n  \"n\": 1\n}\n");
}

// Strings such as "true", "8080" and "" must be written so that they do not come back as another
// type. The tree holds no null, since the TOML encoder leaves null entries out and the comparison
// would fail.
TEST(FormatsTest, EncodedTreesDecodeToTheSameTree) {
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow, and
  // the "de" of "del" would be read as part of it. The key of 300 control bytes takes up to four
  // characters a byte once escaped, 1,202 with its quotes, and so passes the 1,024 limit just as
  // the plain key of 1,100 letters does.
  const json tree = {
      {"text", "plain"},     {"looks-bool", "true"},
      {"looks-int", "8080"}, {"empty", ""},
      {"colon", "a: b"},     {"lines", "one\ntwo"},
      {"hash", "x # y"},     {"quote", "say \"hi\""},
      {"int", -42},          {"float", 1.0},
      {"bool", false},       {"list", {"a", "b"}},
      {"ints", {1, 2}},      {"nested", {{"deep", {{"key", "v"}}}, {"n", 2}}},
      {"cr", "a\r\rb\r"},   {"controls", "tab\tbell\x07" "del\x7f"},
      {"key\rwith\x01", "k"},
      // Past the 1024 characters of an implicit YAML key, written as is or
      // once escaped.
      {std::string(1100, 'k'), "long"}, {std::string(300, '\x17'), "escaped"},
  };
  for (std::string_view ext : {"json", "toml", "yaml", "yml"}) {
    SCOPED_TRACE(ext);
    auto text = encodeConfig(ext, tree);
    ASSERT_TRUE(text) << text.error().message();
    auto back = decodeConfig(ext, *text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, tree) << *text;
  }
}

}  // namespace
}  // namespace plova::config
