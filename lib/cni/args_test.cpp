#include "lib/cni/args.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

TEST(ParseArgsTest, Pairs) {
  const struct {
    const char* text;
    std::vector<ArgPair> want;
  } cases[] = {
      {"", {}},
      {"IgnoreUnknown=1;K8S_POD_NAME=web-0", {{"IgnoreUnknown", "1"}, {"K8S_POD_NAME", "web-0"}}},
      {"A=;;B=x=y;", {{"A", ""}, {"B", "x=y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseArgs(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = parseArgs("A=1;garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid CNI_ARGS pair \"garbage\"");
}

TEST(ParseArgsTest, FirstValueOfAKey) {
  const auto pairs = *parseArgs("K=1;k=2;K=3");
  EXPECT_EQ(argValue(pairs, "K"), "1");
  EXPECT_EQ(argValue(pairs, "k"), "2");
  EXPECT_EQ(argValue(pairs, "X"), std::nullopt);
}

}  // namespace
}  // namespace plova::cni
