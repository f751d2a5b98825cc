// Odd inputs through the real binary: huge and deeply nested standard
// input, NUL bytes, invalid UTF-8, extreme container IDs, unknown commands,
// truncated JSON. Each ends by itself with its documented answer (mostly the
// CNI error object and status 1) and writes nothing to the cluster.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fault/plugin_harness.h"
#include "tests/support/cluster.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRangeName = "odd-input-range";
const std::string kConf = R"({"cniVersion":"1.0.0","name":"oddnet"})";
constexpr size_t kHuge = size_t{64} << 20;
constexpr size_t kDeep = 100000;
// A run of the plugin on odd input takes well under this; more is a hang.
constexpr auto kBound = 30s;

// A configuration with `value` as the value of an unknown key.
std::string confWith(const std::string& value) {
  return R"({"cniVersion":"1.0.0","name":"oddnet","odd":)" + value + "}";
}

// A configuration whose prevResult nests arrays `depth` levels deep inside
// its own two.
std::string prevResultNested(size_t depth) {
  return R"({"cniVersion":"1.0.0","name":"oddnet","prevResult":{"odd":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

struct Case {
  const char* name;
  const char* command;
  std::map<std::string, std::string> env;  // over the usual CNI environment; "" removes
  std::function<std::string()> input;
  unsigned code;    // of the error object
  std::string msg;  // its exact message, or its start when `prefix`
  bool prefix = false;
  std::string details{};  // its exact details, when not empty
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"huge input, not JSON", "ADD", {}, [] { return std::string(kHuge, 'x'); }, 6,
       "error unmarshall network config: ", true},
      // 16 MiB read and decoded whole: the answer is about the container.
      {"huge valid configuration", "CHECK", {},
       [] { return confWith("\"" + std::string(kHuge / 4, 'x') + "\""); }, 999,
       "plova-ipam/check: unable to find lease", false, "no lease found"},
      // Nesting past 1000 levels is refused before anything copies it.
      {"nesting left open", "ADD", {}, [] { return std::string(kDeep, '['); }, 6,
       "error unmarshall network config: nested deeper than 1000 levels"},
      {"nesting closed", "ADD", {},
       [] { return std::string(kDeep, '[') + std::string(kDeep, ']'); }, 6,
       "error unmarshall network config: nested deeper than 1000 levels"},
      {"nesting inside prevResult", "CHECK", {},
       [] { return prevResultNested(kDeep); }, 6,
       "error unmarshall network config: nested deeper than 1000 levels"},
      {"nesting inside prevResult, up to the limit", "CHECK", {},
       [] { return prevResultNested(1000 - 2); }, 999, "plova-ipam/check: unable to find lease",
       false, "no lease found"},
      {"NUL byte in the configuration", "ADD", {},
       [] { return std::string(R"({"cniVersion":"1.0.0","name":"odd)") + '\0' + R"(net"})"; }, 6,
       "error unmarshall network config: ", true},
      {"escaped NUL in the network name", "ADD", {},
       [] { return std::string(R"({"cniVersion":"1.0.0","name":"odd\u0000net"})"); }, 7,
       "invalid characters found in network name", false, std::string("odd\0net", 7)},
      // The environment cannot carry a NUL: the plugin sees what precedes it.
      {"NUL byte in CNI_CONTAINERID", "CHECK",
       {{"CNI_CONTAINERID", std::string("odd-nul\0;/etc", 13)}}, [] { return kConf; }, 999,
       "plova-ipam/check: unable to find lease", false, "no lease found"},
      {"NUL byte in CNI_ARGS", "CHECK", {{"CNI_ARGS", std::string("IgnoreUnknown=1\0\xff", 17)}},
       [] { return kConf; }, 999, "plova-ipam/check: unable to find lease", false,
       "no lease found"},
      {"invalid UTF-8 in the network name", "ADD", {},
       [] { return std::string("{\"cniVersion\":\"1.0.0\",\"name\":\"odd\xff\xfenet\"}"); }, 7,
       "invalid characters found in network name", false,
       "odd\xef\xbf\xbd\xef\xbf\xbdnet"},
      {"invalid UTF-8 in CNI_CONTAINERID", "ADD", {{"CNI_CONTAINERID", "odd\xc3("}},
       [] { return kConf; }, 4, "invalid characters in containerID", false, "odd\xef\xbf\xbd("},
      {"invalid UTF-8 in CNI_IFNAME", "CHECK", {{"CNI_IFNAME", "eth\xff"}}, [] { return kConf; },
       999, "plova-ipam/check: unable to find lease", false, "no lease found"},
      {"invalid UTF-8 in CNI_COMMAND", "AD\xff", {}, [] { return kConf; }, 4,
       "unknown CNI_COMMAND: AD\xef\xbf\xbd"},
      {"unknown command", "FROB", {}, [] { return kConf; }, 4, "unknown CNI_COMMAND: FROB"},
      {"truncated JSON", "ADD", {}, [] { return kConf.substr(0, kConf.size() / 2); }, 6,
       "error unmarshall network config: ", true},
      {"empty input", "ADD", {}, [] { return std::string(); }, 6,
       "error unmarshall network config: ", true},
  };
  return all;
}

class OddInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = createRange(kRangeName, "198.51.100.0/24", "198.51.100.1", "198.51.100.10",
                         "198.51.100.20");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void TearDown() override {
    removeRange(kRangeName, [](const std::string& c) { return c.starts_with("odd"); });
  }

  std::map<std::string, std::string> env(const Case& c) {
    auto e = cniEnv(c.command, "odd-container", Cluster::get().kubeconfig(Identity::kNode));
    for (const auto& [k, v] : c.env) {
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  }
};

std::vector<std::pair<std::string, std::string>> versions(const std::vector<LeaseView>& leases) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : leases) out.emplace_back(l.name, l.resource_version);
  return out;
}

TEST_F(OddInputTest, EachEndsWithItsErrorObjectAndWritesNothing) {
  const auto before = versions(allLeases());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto run = runPlugin(env(c), c.input(), 2 * kBound);
    const ProcessResult& r = run.result;
    if (!endedCleanly(r)) {
      ADD_FAILURE() << endedCleanly(r).message();
      continue;
    }
    EXPECT_LT(run.elapsed, kBound);
    std::cout << c.name << ": " << run.elapsed.count() << " ms\n";
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err.substr(0, 2000);
    auto e = errorObject(r.out);
    if (!e) continue;
    EXPECT_EQ(e->code, c.code);
    if (c.prefix) {
      EXPECT_THAT(e->msg, StartsWith(c.msg));
      EXPECT_GT(e->msg.size(), c.msg.size());  // the decoder's own words follow
    } else {
      EXPECT_EQ(e->msg, c.msg);
    }
    if (!c.details.empty()) {
      EXPECT_EQ(e->details, c.details);
    }
  }
  EXPECT_EQ(versions(allLeases()), before);
}

// No limit applies to a container ID that keeps to the allowed characters:
// a 100 KB one gets its address, its Lease names it, and DEL releases it.
// An empty one is missing, for every command that needs it.
TEST_F(OddInputTest, ContainerIdLengthExtremes) {
  const std::string id = "odd-" + std::string(100 * 1024, 'a');
  auto add = runPlugin(cniEnv("ADD", id, Cluster::get().kubeconfig(Identity::kNode)), kConf);
  ASSERT_TRUE(endedCleanly(add.result));
  ASSERT_EQ(add.result.exit_code, 0) << add.result.out << add.result.err.substr(0, 2000);
  const auto result = json::parse(add.result.out);
  std::string ip = result["ips"][0]["address"];
  ip = ip.substr(0, ip.find('/'));
  const auto leases = allLeases();
  expectLeaseInvariants(leases);
  bool found = false;
  for (const auto& l : leases) found = found || (l.container == id && l.ip == ip);
  EXPECT_TRUE(found);

  for (const char* command : {"CHECK", "DEL"}) {
    SCOPED_TRACE(command);
    auto r = runPlugin(cniEnv(command, id, Cluster::get().kubeconfig(Identity::kNode)), kConf);
    ASSERT_TRUE(endedCleanly(r.result));
    EXPECT_EQ(r.result.exit_code, 0) << r.result.out << r.result.err.substr(0, 2000);
    EXPECT_EQ(r.result.out, "");
  }
  for (const auto& l : allLeases()) EXPECT_NE(l.container, id);

  for (const char* command : {"ADD", "CHECK", "DEL"}) {
    SCOPED_TRACE(command);
    auto r = runPlugin(cniEnv(command, "", Cluster::get().kubeconfig(Identity::kNode)), kConf);
    ASSERT_TRUE(endedCleanly(r.result));
    EXPECT_EQ(r.result.exit_code, 1);
    if (auto e = errorObject(r.result.out)) {
      EXPECT_EQ(e->code, 4u);
      EXPECT_EQ(e->msg, "required env variables [CNI_CONTAINERID] missing");
    }
  }
}

}  // namespace
}  // namespace plova::testing
