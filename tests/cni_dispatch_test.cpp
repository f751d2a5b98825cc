// The CNI protocol as the real plova-ipam binary speaks it: environment and
// standard-input checks, version gates, VERSION and the about text, the
// namespace check. Exact standard output and exit status for each case.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the plugin as a separate process for each case and checks what the runtime would see: exit
// status, standard output and, for the about text, standard error. SetUp creates a Range named
// after the test process and TearDown removes it, so an ADD that passes the gates has addresses to
// give. Calls through the fixture carry a kubeconfig with the node identity; the cases about
// missing cluster configuration build their environment from baseEnv alone. The namespace test
// also leaves a named network namespace for TearDown to delete.
const std::string kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
// Spliced as text into the expected VERSION reply and compared byte for byte, so order and spacing
// matter: ascending versions, no blanks.
constexpr const char* kVersions =
    R"(["0.1.0","0.2.0","0.3.0","0.3.1","0.4.0","1.0.0","1.1.0"])";

// The version is pasted in unescaped and must hold no quote or backslash. The fixed name passes
// the network name check, so the cases about a missing or bad name write their JSON by hand.
std::string conf(const std::string& version) {
  return R"({"cniVersion":")" + version + R"(","name":"dispatch","ipam":{"type":"plova-ipam"}})";
}

class CniDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = createRange(range_, "192.0.2.0/28", "192.0.2.1");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void TearDown() override {
    // The prefix is that of the container IDs which obtain a Lease here: dispatch-ns and
    // dispatch-ns2.
    removeRange(range_, [](const std::string& c) { return c.starts_with("dispatch-"); });
    if (!netns_.empty()) {
      EXPECT_EQ(std::system(("ip netns del " + netns_).c_str()), 0)
          << "namespace " << netns_ << " left behind";
    }
  }

  // An empty value means "unset", not "set to nothing": {"CNI_NETNS", ""} erases the variable. The
  // caller's entries are applied last and so win over the defaults set above the loop.
  std::map<std::string, std::string> env(std::map<std::string, std::string> cni) {
    auto e = baseEnv(home_.path());
    e["KUBECONFIG"] = Cluster::get().kubeconfig(Identity::kNode);
    // Set by default so that the missing-variables case names just the two variables it removes.
    e["CNI_PATH"] = "/usr/lib/cni";
    for (auto& [k, v] : cni) {
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  }

  ProcessResult call(std::map<std::string, std::string> cni, const std::string& stdin_data) {
    return run({kPlugin}, {.env = env(std::move(cni)), .stdin_data = stdin_data});
  }

  std::string range_ = "dispatch-" + std::to_string(::getpid());
  std::string netns_;
  TempDir home_;
};

TEST_F(CniDispatchTest, EnvironmentInputAndVersionGates) {
  // A complete set of ADD variables, from which the rows below depart one gate at a time. The
  // namespace path need not exist, because the ADD rows are all expected to fail before an address
  // is allocated.
  const std::map<std::string, std::string> add = {{"CNI_COMMAND", "ADD"},
                                                  {"CNI_CONTAINERID", "dispatch-1"},
                                                  {"CNI_NETNS", "/var/run/netns/absent"},
                                                  {"CNI_IFNAME", "eth0"}};
  // Works on a copy, so rows don't affect each other. An empty value stays in the map here; env()
  // turns it into a removal.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto e = add;
    for (auto& [k, v] : changes) e[k] = v;
    return e;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string stdin_data;
    int exit_code;
    std::string out;
  };
  // The same versions as kVersions in the form they take inside an error's details: quotes escaped
  // for JSON and blanks instead of commas.
  const std::string supported = R"([\"0.1.0\" \"0.2.0\" \"0.3.0\" \"0.3.1\" \"0.4.0\" \"1.0.0\" \"1.1.0\"])";
  const std::vector<Case> cases = {
      {"VERSION reads no input", {{"CNI_COMMAND", "VERSION"}}, "not json",
       0, std::string(R"({"cniVersion":"1.1.0","supportedVersions":)") + kVersions + "}\n"},
      {"missing variables in table order", with({{"CNI_NETNS", ""}, {"CNI_IFNAME", ""}}), conf("1.0.0"),
       1, R"({"code":4,"msg":"required env variables [CNI_NETNS,CNI_IFNAME] missing"})"},
      {"container ID", with({{"CNI_CONTAINERID", "a/b"}}), conf("1.0.0"),
       1, R"({"code":4,"msg":"invalid characters in containerID","details":"a/b"})"},
      {"interface name too long", with({{"CNI_IFNAME", "abcdefghijklmnop"}}), conf("1.0.0"),
       1, R"({"code":4,"msg":"interface name is too long","details":"interface name should be less than 16 characters"})"},
      {"interface name ..", with({{"CNI_IFNAME", ".."}}), conf("1.0.0"),
       1, R"({"code":4,"msg":"interface name is . or .."})"},
      {"unknown command", with({{"CNI_COMMAND", "FOO"}}), conf("1.0.0"),
       1, R"({"code":4,"msg":"unknown CNI_COMMAND: FOO"})"},
      {"missing network name", add, R"({"cniVersion":"1.0.0"})",
       1, R"({"code":7,"msg":"missing network name"})"},
      {"bad network name", add, R"({"cniVersion":"1.0.0","name":"a<b"})",
       1, R"({"code":7,"msg":"invalid characters found in network name","details":"a\u003cb"})"},
      {"CHECK needs 0.4.0", with({{"CNI_COMMAND", "CHECK"}}), conf("0.3.1"),
       1, R"({"code":1,"msg":"config version does not allow CHECK"})"},
      {"CHECK beyond the plugin", with({{"CNI_COMMAND", "CHECK"}}), conf("2.0.0"),
       1, R"({"code":1,"msg":"plugin version does not allow CHECK"})"},
      {"ADD of an unknown version", add, conf("2.0.0"),
       1, R"({"code":1,"msg":"incompatible CNI versions","details":"config is \"2.0.0\", plugin supports )" +
              supported + R"("})"},
      {"STATUS", {{"CNI_COMMAND", "STATUS"}}, conf("1.1.0"), 0, ""},
      {"GC before 1.1.0", {{"CNI_COMMAND", "GC"}}, conf("1.0.0"),
       1, R"({"code":1,"msg":"config version does not allow GC"})"},
      {"DEL needs no namespace", with({{"CNI_COMMAND", "DEL"}, {"CNI_NETNS", ""}}), conf("1.0.0"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.env, c.stdin_data);
    // Expectations rather than assertions, so one wrong row doesn't hide the rest; the trace names
    // the row.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // Kept out of the table because only the start of the message is fixed; the rest is the parser's
  // own text.
  auto garbage = call(add, "{not json");
  EXPECT_EQ(garbage.exit_code, 1);
  EXPECT_THAT(garbage.out, StartsWith(R"({"code":6,"msg":"error unmarshall network config: )"));
}

TEST_F(CniDispatchTest, AboutTextAndMissingClusterConfiguration) {
  auto version = run({kPlugin, "--version"}, {.env = baseEnv(home_.path())});
  // Cuts the 19 characters before the version and keeps the line end, so the search below also
  // proves that the protocol line directly follows the version line.
  const std::string v = version.out.substr(std::string("plova-ipam version ").size());
  auto about = call({}, "");
  EXPECT_EQ(about.exit_code, 0);
  EXPECT_EQ(about.out, "");
  EXPECT_THAT(about.err, HasSubstr(v + "CNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, "
                                       "0.3.1, 0.4.0, 1.0.0, 1.1.0\n"));

  // Just CNI_COMMAND is added, yet the expected code is 999 and not the 4 of missing variables:
  // the cluster configuration is looked up before those variables are checked.
  for (const char* command : {"ADD", "DEL", "CHECK"}) {
    SCOPED_TRACE(command);
    auto e = baseEnv(home_.path());
    e["CNI_COMMAND"] = command;
    auto r = run({kPlugin}, {.env = e, .stdin_data = conf("1.0.0")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, StartsWith(R"({"code":999,"msg":"kubeconfig","details":"unable to get config: )"));
  }
  // STATUS reports that no ADD could be served.
  auto status_env = baseEnv(home_.path());
  status_env["CNI_COMMAND"] = "STATUS";
  auto status = run({kPlugin}, {.env = status_env, .stdin_data = conf("1.1.0")});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.out, StartsWith(R"({"code":50,"msg":"plova-ipam/status: not available","details":"unable to get config: )"));
  // VERSION needs no cluster: installers probe plugins before the node is set up.
  auto e = baseEnv(home_.path());
  e["CNI_COMMAND"] = "VERSION";
  auto versions = run({kPlugin}, {.env = e});
  EXPECT_EQ(versions.exit_code, 0) << versions.err;
  EXPECT_EQ(versions.out, std::string(R"({"cniVersion":"1.1.0","supportedVersions":)") + kVersions + "}\n");
}

TEST_F(CniDispatchTest, NamespaceCheck) {
  // The plugin inherits the network namespace of this test process, so the test's own /proc entry
  // names the plugin's namespace too.
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/ns/net";
  std::map<std::string, std::string> add = {{"CNI_COMMAND", "ADD"},
                                            {"CNI_CONTAINERID", "dispatch-ns"},
                                            {"CNI_NETNS", own},
                                            {"CNI_IFNAME", "eth0"}};
  auto same = call(add, conf("1.0.0"));
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_EQ(same.out,
            R"({"code":8,"msg":"plugin's netns and netns from CNI_NETNS should not be the same"})");

  // With the override the very same path is accepted and the ADD allocates. Its Lease stays until
  // TearDown.
  add["CNI_NETNS_OVERRIDE"] = "TRUE";
  auto overridden = call(add, conf("1.0.0"));
  EXPECT_EQ(overridden.exit_code, 0) << overridden.out << overridden.err;
  EXPECT_THAT(overridden.out, HasSubstr("192.0.2."));

  // Stored before the namespace is created, so that TearDown removes it even if a later step
  // fails.
  netns_ = "plova-dispatch-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("ip netns add " + netns_).c_str()), 0);
  // Without the override, success now depends on the namespace being a different one. The new
  // container ID makes this a fresh allocation instead of a repeat for dispatch-ns.
  add.erase("CNI_NETNS_OVERRIDE");
  add["CNI_NETNS"] = "/var/run/netns/" + netns_;
  add["CNI_CONTAINERID"] = "dispatch-ns2";
  auto other = call(add, conf("1.0.0"));
  EXPECT_EQ(other.exit_code, 0) << other.out << other.err;
  EXPECT_THAT(other.out, HasSubstr("192.0.2."));
}

}  // namespace
}  // namespace plova::testing
