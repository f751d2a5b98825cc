#include "lib/cni/json.h"

#include <string>

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonTest, RefusesNestingPastTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"one past it", nested(kMaxJsonDepth + 1), false},
      {"objects count too", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      {"left open", std::string(100000, '['), false},
      {"brackets inside strings do not count", nested(10, '"' + std::string(5000, '[') + '"'), true},
      {"escaped quotes keep the string open", nested(10, R"("\"[[[[")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message());
    if (!c.ok && c.text.size() < 10000) {
      EXPECT_EQ(parsed.error().message(), "nested deeper than 1000 levels");
    }
  }
}

}  // namespace
}  // namespace plova::cni
