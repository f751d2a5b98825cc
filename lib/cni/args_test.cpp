/*
 * Checks parsing, lookup and the unknown-key filter on literal argument strings. The lookup and
 * filter tests run on pairs made by parseArgs(), so they depend on it as well.
 */
#include "lib/cni/args.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

TEST(ParseArgsTest, Pairs) {
  // The last row mixes an empty value, an empty piece, a second equals sign and a trailing
  // semicolon, and must still give just two pairs.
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
  // One bad piece fails the whole parse, even after the valid "A=1".
  auto bad = parseArgs("A=1;garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid CNI_ARGS pair \"garbage\"");
}

TEST(ParseArgsTest, FirstValueOfAKey) {
  // K and k are different keys, and the later K=3 must not hide K=1.
  const auto pairs = *parseArgs("K=1;k=2;K=3");
  EXPECT_EQ(argValue(pairs, "K"), "1");
  EXPECT_EQ(argValue(pairs, "k"), "2");
  EXPECT_EQ(argValue(pairs, "X"), std::nullopt);
}

TEST(UnknownArgsTest, IgnoreUnknown) {
  constexpr std::string_view kKnown[] = {"IP", "K8S_POD_NAME"};
  const struct {
    const char* text;
    std::vector<std::string> unknown;  // "!" : IgnoreUnknown itself is invalid
  } cases[] = {
      {"", {}},
      {"IP=192.0.2.7;K8S_POD_NAME=web-0", {}},
      {"IP=192.0.2.7;FOO=1;BAR=2;FOO=3", {"FOO", "BAR"}},
      {"IgnoreUnknown=1;FOO=1", {}},
      {"IgnoreUnknown=TRUE;FOO=1", {}},
      {"IgnoreUnknown=0;FOO=1", {"FOO"}},
      {"IgnoreUnknown=false;FOO=1", {"FOO"}},
      {"ip=192.0.2.7", {"ip"}},  // keys match with case
      {"IgnoreUnknown=yes;FOO=1", {"!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = unknownArgs(*parseArgs(c.text), kKnown);
    // The marker row expects a failure, so it must leave the loop before *got is read.
    if (c.unknown == std::vector<std::string>{"!"}) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid IgnoreUnknown value \"yes\"");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.unknown);
  }
}

}  // namespace
}  // namespace plova::cni
