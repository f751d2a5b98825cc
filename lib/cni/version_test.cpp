/*
 * Covers version comparison, its parse errors and the exact text of the version object, using
 * tables of inputs where several cases share one check.
 */
#include "lib/cni/version.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

TEST(CompareVersionsTest, NumericPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "0.10.0" above "0.9.0" shows that parts compare as numbers, since as text "1" sorts before
  // "9". "1" equals "1.0.0" because missing parts stay 0, and "1.1" beats "1.0.9" because the
  // second part decides before the third is looked at.
  constexpr Case kCases[] = {
      {"0.4.0", "0.4.0", 0},  {"0.3.1", "0.4.0", -1}, {"1.0.0", "0.4.0", 1},
      {"0.10.0", "0.9.0", 1}, {"1", "1.0.0", 0},      {"1.1", "1.0.9", 1},
      {"2.0.0", "1.1.0", 1},  {"0.4.00", "0.4.0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

TEST(CompareVersionsTest, ParseErrors) {
  struct Case {
    const char* v;
    const char* message;
  };
  constexpr Case kCases[] = {
      {"1.0.0.0", "invalid version \"1.0.0.0\": more than three parts"},
      {"abc", "invalid version \"abc\": part \"abc\" is not a number"},
      {"1..0", "invalid version \"1..0\": part \"\" is not a number"},
      {"1.0.0-rc1", "invalid version \"1.0.0-rc1\": part \"0-rc1\" is not a number"},
      {"-1.0", "invalid version \"-1.0\": part \"-1\" is not a number"},
      {"", "invalid version \"\": part \"\" is not a number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    // The first version is valid, so the error must come from the second argument.
    auto r = compareVersions("0.4.0", c.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(VersionObjectTest, Golden) {
  EXPECT_EQ(versionObject(PluginInfo{}),
            R"({"cniVersion":"1.1.0","supportedVersions":["0.1.0","0.2.0","0.3.0","0.3.1","0.4.0","1.0.0","1.1.0"]})"
            "\n");
}

}  // namespace
}  // namespace plova::cni
