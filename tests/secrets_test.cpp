// Credentials never reach a log record or an error object: the whole CNI
// life cycle at trace level with each kind of credential, every output
// searched for the secret.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the plugin binary with kubeconfigs that each carry a different kind of credential, gathers
// everything it prints and checks that the credential is not in it. A test takes or builds a
// kubeconfig, gets the secret text, passes the file to lifeCycle and the result to expectHidden.
// Finding nothing proves little by itself, so the tests also check that the runs succeeded or, for
// the password, that the login was refused. The Range made in SetUp is what the ADD calls take
// their address from.
const std::string kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";

// The value after "key: " on the first line that has it.
std::string field(const std::string& text, const std::string& key) {
  // The first match wins, so callers include the indentation in the key, as in "    token". A
  // missing key gives an empty string.
  auto at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  // If the value ends the text without a newline, find returns npos and substr simply takes the
  // rest.
  return text.substr(at, text.find('\n', at) - at);
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = createRange(range_, "203.0.113.0/28", "203.0.113.1");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void TearDown() override {
    // Must be the same id as CNI_CONTAINERID in lifeCycle.
    removeRange(range_, [](const std::string& c) { return c == "secrets-ctr"; });
  }

  // ADD, CHECK and DEL at trace level in every log format; all output.
  std::string lifeCycle(const std::string& kubeconfig, bool expect_success,
                        std::vector<std::string> commands = {"ADD", "CHECK", "DEL"}) {
    std::string all;
    // With the default commands this makes nine runs. DEL ends each round, so the ADD of the next
    // format starts without the Lease of the previous one.
    for (const char* format : {"json", "keyvalue", "pretty"}) {
      for (const std::string& command : commands) {
        auto env = baseEnv(home_.path());
        env["CNI_COMMAND"] = command;
        env["CNI_CONTAINERID"] = "secrets-ctr";
        env["CNI_NETNS"] = "/var/run/netns/secrets-ctr";
        env["CNI_IFNAME"] = "eth0";
        env["CNI_PATH"] = "/usr/lib/cni";
        env["CNI_NETNS_OVERRIDE"] = "1";
        auto r = run({kPlugin, "-k", kubeconfig, "--log-level=trace",
                      std::string("--log-format=") + format},
                     {.env = env, .stdin_data = R"({"cniVersion":"1.0.0","name":"secrets"})"});
        // With expect_success false the exit code is not looked at; a failing run is neither
        // required nor reported here.
        if (expect_success) {
          EXPECT_EQ(r.exit_code, 0) << command << ": " << r.out << r.err;
        }
        // Both streams are needed: the plugin writes its result or error object to standard output
        // and its log to standard error.
        all += r.out + r.err;
      }
    }
    return all;
  }

  void expectHidden(const std::string& output, const std::string& secret) {
    // Stops the check when the secret was not found in the kubeconfig or is so short that it could
    // turn up by chance.
    ASSERT_GE(secret.size(), 8u) << "no secret to look for";
    EXPECT_THAT(output, Not(HasSubstr(secret)));
  }

  std::string range_ = "secrets-" + std::to_string(::getpid());
  TempDir home_;
};

TEST_F(SecretsTest, BearerToken) {
  const std::string kubeconfig = Cluster::get().kubeconfig(Identity::kNode);
  const std::string token = field(readText(kubeconfig), "    token");
  const std::string out = lifeCycle(kubeconfig, true);
  // Shows that trace logging was really on; without such records the search below would pass
  // without testing much.
  EXPECT_THAT(out, HasSubstr("\"settings\"")) << "trace records were written";
  expectHidden(out, token);
}

TEST_F(SecretsTest, ClientCertificateKey) {
  const std::string kubeconfig = Cluster::get().kubeconfig(Identity::kCert);
  const std::string key = field(readText(kubeconfig), "    client-key-data");
  const std::string out = lifeCycle(kubeconfig, true);
  // Looks for 40 characters from inside the key, so a log that holds only that part is caught as
  // well. The beginning is no use for this, as it mostly encodes the PEM header that keys of one
  // type share. A value shorter than 40 characters makes substr throw, which fails the test.
  expectHidden(out, key.substr(40, 40));
}

TEST_F(SecretsTest, TokenFromFileAndExecPlugin) {
  const std::string node = readText(Cluster::get().kubeconfig(Identity::kNode));
  const std::string token = field(node, "    token");
  const std::string server = field(node, "    server");
  const std::string ca = field(node, "    certificate-authority-data");
  home_.write("token", token);
  // A minimal credential plugin: it prints an ExecCredential whose token comes from the SECRET
  // variable, which the exec entry of the kubeconfig sets.
  const std::string plugin = home_.write(
      "get-token", "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                   "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' \"$SECRET\"\n");
  ::chmod(plugin.c_str(), 0700);
  // `user` is pasted in as raw YAML, so it must be indented by four spaces and end with a newline,
  // because "contexts:" follows directly.
  auto config = [&](const std::string& user) {
    return "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n"
           "    server: " + server + "\n    certificate-authority-data: " + ca +
           "\nusers:\n- name: u\n  user:\n" + user + "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
  };
  // The relative path names the token file written above, which lies in the same directory as this
  // kubeconfig.
  const std::string from_file = home_.write("file.kubeconfig", config("    tokenFile: token\n"));
  expectHidden(lifeCycle(from_file, true), token);

  // Here the token passes through the kubeconfig, the environment of the command and its output,
  // and must not be logged from any of them.
  const std::string exec = home_.write(
      "exec.kubeconfig",
      config("    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + plugin +
             "\n      interactiveMode: Never\n      env: [{name: SECRET, value: \"" + token + "\"}]\n"));
  expectHidden(lifeCycle(exec, true), token);
}

TEST_F(SecretsTest, RefusedPasswordStaysHidden) {
  const std::string node = readText(Cluster::get().kubeconfig(Identity::kNode));
  const std::string password = "correct-horse-battery-staple";
  const std::string kubeconfig = home_.write(
      "basic.kubeconfig",
      "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n"
      "    server: " + field(node, "    server") + "\n    certificate-authority-data: " +
          field(node, "    certificate-authority-data") +
          "\nusers:\n- name: u\n  user:\n    username: admin\n    password: " + password +
          "\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n");
  // CHECK and DEL fail at once; ADD would retry the refusal until its deadline.
  const std::string out = lifeCycle(kubeconfig, false, {"CHECK", "DEL"});
  // Ensures that the output holds the refusal, so the password is searched for in real error
  // output.
  EXPECT_THAT(out, HasSubstr("\"code\":999")) << "the server refuses the login";
  expectHidden(out, password);
}

}  // namespace
}  // namespace plova::testing
