/*
 * Checks that identity, payloads and the terminal mark can still be found after wrapping, and that
 * PLOVA_TRY passes on both values and errors. The helpers parse and twice give the macro one
 * success and one failure to carry.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace plova {
namespace {

inline constexpr ErrorValue kSample{"sample failure"};
inline constexpr ErrorValue kOther{"sample failure"};  // same text, other value

struct Payload {
  int code;
};

Result<int> parse(bool ok) {
  if (!ok) return fail(Error(kSample));
  return 7;
}

Result<int> twice(bool ok) {
  int v = PLOVA_TRY(parse(ok));
  return v * 2;
}

TEST(ErrorTest, ContextKeepsTheCauseReachable) {
  // Each context call puts its words in front, so the one added last is read first.
  Error e = Error(kSample).context("unable to load").context("in add");
  EXPECT_EQ(e.message(), "in add: unable to load: sample failure");
  EXPECT_TRUE(e.is(kSample));
  EXPECT_FALSE(e.is(kOther)) << "identity is the value, not its text";
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "unable to load: sample failure");
}

TEST(ErrorTest, WrappingWithOwnText) {
  Error e = Error::wrapping(Error(kSample), "sample failure: Verbose");
  EXPECT_EQ(e.message(), "sample failure: Verbose");
  EXPECT_TRUE(e.is(kSample));
}

TEST(ErrorTest, PayloadAndTerminalTravelUp) {
  Error inner = Error("refused").attach(Payload{409});
  // The payload and the mark sit on the inner error and context adds a layer with neither, so the
  // lookups below must walk the chain.
  Error outer = std::move(inner).terminal().context("create");
  ASSERT_NE(outer.payload<Payload>(), nullptr);
  EXPECT_EQ(outer.payload<Payload>()->code, 409);
  EXPECT_EQ(outer.payload<std::string>(), nullptr);
  EXPECT_TRUE(outer.isTerminal());
  EXPECT_FALSE(Error("plain").isTerminal());
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(twice(true).value(), 14);
  auto r = twice(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kSample));
}

}  // namespace
}  // namespace plova
