/*
 * Feeds configurations to decodeNetConf and compares the fields or the exact error text, then
 * checks sanitizeUtf8 on its own. The accepted inputs show which members are read and which are
 * passed over, and the refused ones show how an error names the member at fault.
 */
#include "lib/cni/netconf.h"

#include <gtest/gtest.h>

namespace plova::cni {
namespace {

// "CNIVERSION", "DNS" and "NameServers" must be found despite their case. The null "search" has to
// end up as an empty list, like the "options" that is not there at all.
TEST(DecodeNetConfTest, KeysWithoutCaseUnknownIgnored) {
  auto nc = decodeNetConf(R"({
    "CNIVERSION": "0.4.0", "Name": "net1", "type": "bridge",
    "capabilities": {"portMappings": true},
    "ipam": {"type": "plova-ipam", "ranges": [[{"subnet": "10.0.0.0/24"}]]},
    "DNS": {"NameServers": ["10.96.0.10"], "domain": "cluster.local", "search": null},
    "prevResult": {"cniVersion": "0.4.0"},
    "unknown": [1, 2, 3]
  })");
  ASSERT_TRUE(nc) << nc.error().message();
  EXPECT_EQ(nc->cni_version, "0.4.0");
  EXPECT_EQ(nc->name, "net1");
  EXPECT_EQ(nc->type, "bridge");
  EXPECT_EQ(nc->capabilities, (std::map<std::string, bool>{{"portMappings", true}}));
  EXPECT_EQ(nc->ipam.type, "plova-ipam");
  EXPECT_EQ(nc->dns, (Dns{{"10.96.0.10"}, "cluster.local", {}, {}}));
  EXPECT_EQ(nc->prev_result["cniVersion"], "0.4.0");
}

// Only "ips" directly under "runtimeConfig" and under "args"."cni" count. The list under "other"
// must not be merged in, and "portMappings" holding an array is no error because nobody reads it
// here. The prefix length stays part of the string, as the decoder does not parse addresses.
TEST(DecodeNetConfTest, RequestedAddresses) {
  auto nc = decodeNetConf(R"({"name":"n",
    "runtimeConfig": {"ips": ["192.0.2.7/24"], "portMappings": []},
    "args": {"cni": {"ips": ["192.0.2.8"]}, "other": {"ips": ["192.0.2.9"]}}})");
  ASSERT_TRUE(nc) << nc.error().message();
  EXPECT_EQ(nc->runtime_ips, std::vector<std::string>{"192.0.2.7/24"});
  EXPECT_EQ(nc->args_ips, std::vector<std::string>{"192.0.2.8"});
}

// To the JSON parser these are two distinct keys, so both reach the lookup, and the later one
// gives "1.0.0".
TEST(DecodeNetConfTest, LastOfSeveralCaseVariantsWins) {
  auto nc = decodeNetConf(R"({"cniVersion":"0.3.1","CNIVersion":"1.0.0","name":"n"})");
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->cni_version, "1.0.0");
}

TEST(DecodeNetConfTest, WrongTypesFail) {
  struct Case {
    const char* input;
    const char* message;
  };
  // A message names the member by its own key, not by its full path: the bad type inside "ipam" is
  // reported as "type". An element of a list adds "[]" to the key, and an entry of a map adds its
  // own key, as in "capabilities.a".
  constexpr Case kCases[] = {
      {R"({"name":"n","dns":{"nameservers":"10.0.0.1"}})",
       "cannot decode string into \"nameservers\" of type list of strings"},
      {R"({"name":"n","dns":"x"})", "cannot decode string into \"dns\" of type object"},
      {R"({"name":"n","dns":{"search":[1]}})", "cannot decode number into \"search[]\" of type string"},
      {R"({"name":"n","capabilities":{"a":"yes"}})",
       "cannot decode string into \"capabilities.a\" of type bool"},
      {R"({"name":"n","ipam":{"type":false}})", "cannot decode bool into \"type\" of type string"},
      {R"({"name":"n","prevResult":[]})", "cannot decode array into \"prevResult\" of type object"},
      {R"({"name":"n","cni.dev/valid-attachments":{}})",
       "cannot decode object into \"cni.dev/valid-attachments\" of type list"},
      {R"({"name":"n","runtimeConfig":{"ips":"192.0.2.7/24"}})",
       "cannot decode string into \"ips\" of type list of strings"},
      {R"({"name":"n","args":{"cni":{"ips":[7]}}})",
       "cannot decode number into \"ips[]\" of type string"},
      {R"("just text")", "cannot decode string into a network configuration object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto nc = decodeNetConf(c.input);
    ASSERT_FALSE(nc);
    EXPECT_EQ(nc.error().message(), c.message);
  }
  // Just the failure is checked; the wording of syntax errors is not compared in this test.
  EXPECT_FALSE(decodeNetConf("{\"name\":"));  // the decoder's own error
}

TEST(SanitizeUtf8Test, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The three bytes are U+FFFD in UTF-8.
  const std::string r = "\xef\xbf\xbd";
  // A bad sequence gives one replacement for each byte, not one for the whole. The bytes c0 af
  // would decode to "/" in a form longer than needed, and ed a0 80 to the surrogate U+D800; both
  // are invalid although their bits have the right shape.
  const Case kCases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", r},
      {"\xe2\x82", r + r},                 // truncated sequence: each byte
      {"\xc0\xaf", r + r},                 // overlong
      {"\xed\xa0\x80", r + r + r},         // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitizeUtf8(c.in), c.out);
}

}  // namespace
}  // namespace plova::cni
