/*
 * Checks the three ways a PluginError leaves the program: as JSON, as one line of text, and as the
 * payload of an Error that gathers context on its way up.
 */
#include "lib/cni/plugin_error.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

struct PrintCase {
  PluginError e;
  const char* json;
  const char* text;
};

TEST(PluginErrorTest, PrintedAndTextForms) {
  // The rows with special characters show that escaping belongs to the JSON form alone; text()
  // returns them raw. In the last of these, the byte ff is not valid UTF-8 and is printed as
  // U+FFFD, but stays ff in the text. The empty object still prints its code and msg and leaves
  // out only details.
  const PrintCase kCases[] = {
      {{999, "kubeconfig", ""}, R"({"code":999,"msg":"kubeconfig"})", "kubeconfig"},
      {{4, "interface name is too long", "interface name should be less than 16 characters"},
       R"({"code":4,"msg":"interface name is too long","details":"interface name should be less than 16 characters"})",
       "interface name is too long; interface name should be less than 16 characters"},
      {{7, "invalid characters found in network name", "a<b>&\"c\"\n"},
       R"({"code":7,"msg":"invalid characters found in network name","details":"a\u003cb\u003e\u0026\"c\"\n"})",
       "invalid characters found in network name; a<b>&\"c\"\n"},
      {{4, "invalid characters in containerID", "\x01\xff"},
       R"({"code":4,"msg":"invalid characters in containerID","details":"\u0001�"})",
       "invalid characters in containerID; \x01\xff"},
      {{0, "", ""}, R"({"code":0,"msg":""})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.e.msg);
    auto json = c.e.toJson();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(c.e.text(), c.text);
  }
}

TEST(PluginErrorTest, TravelsUpThroughContext) {
  const PluginError list{999, "list", "leases is forbidden"};
  // Each context goes in front of the message, so the one added last is read first.
  Error wrapped = list.toError().context("refresh").context("attempt 3");
  EXPECT_EQ(wrapped.message(), "attempt 3: refresh: list; leases is forbidden");
  // Equality with `list` shows that neither context was mixed into msg or details.
  EXPECT_EQ(toPluginError(wrapped), list);
  // An Error without a payload takes the other way: code 999, with its message as msg.
  EXPECT_EQ(toPluginError(Error("unable to find free IP")),
            (PluginError{999, "unable to find free IP", ""}));
}

TEST(PluginErrorTest, PrintErrorWritesTheObjectAndReturnsIt) {
  std::string out, log;
  PluginLogger logger([&](std::string_view l) { log += l; }, PluginLogger::Style::kPlain);
  const PluginError e{6, "stdin", "bad"};
  // The writer reports success, and the empty `log` below shows that nothing is logged when the
  // object could be encoded.
  EXPECT_EQ(printError(e, [&](std::string_view s) -> Status { out += s; return {}; }, logger), e);
  EXPECT_EQ(out, R"({"code":6,"msg":"stdin","details":"bad"})");
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace plova::cni
