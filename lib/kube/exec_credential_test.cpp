/*
 * Runs real commands as plugins and checks what they receive and how their answers or failures
 * come back. Scripts live in a TempDir, and those made by plugin() report what they saw through
 * files in OUT_DIR, which the test must put into the config's env. The failing cases spell out
 * their own scripts and record nothing. The deadline and the refused interactive mode have tests
 * of their own.
 */
#include "lib/kube/exec_credential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/kube/file_util.h"
#include "lib/kube/temp_dir.h"

namespace plova::kube {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Fills in what a plugin needs to be run: a mode other than Always, and the version its answer
// must repeat. Failures looks for the word "vendor" from this hint.
ExecConfig execOf(const std::string& command, std::vector<std::string> args = {}) {
  ExecConfig e;
  e.api_version = "client.authentication.k8s.io/v1";
  e.command = command;
  e.args = std::move(args);
  e.interactive_mode = "Never";
  e.install_hint = "get it from the vendor";
  return e;
}

// A plugin script that records its arguments and environment, then answers.
std::string plugin(const TempDir& dir, const std::string& answer) {
  // The quoted 'EOF' keeps the shell from expanding the answer, and mode 0700 lets the script be
  // executed by its path.
  return dir.write("plugin.sh",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT_DIR/args\"\n"
                   "printf '%s' \"$KUBERNETES_EXEC_INFO\" > \"$OUT_DIR/info\"\n"
                   "printf '%s' \"$GREETING\" > \"$OUT_DIR/env\"\n"
                   "cat <<'EOF'\n" +
                       answer + "\nEOF\n",
                   0700);
}

// The arguments hold a space, a command substitution and a glob, each of which a shell would have
// changed.
TEST(ExecCredentialTest, RunsCommandDirectlyWithEnv) {
  TempDir dir;
  ExecConfig e = execOf(plugin(dir, R"({"apiVersion":"client.authentication.k8s.io/v1",
      "kind":"ExecCredential","status":{"token":"tok-123"}})"),
                        {"plain", "two words", "$(touch pwned)", "*"});
  e.env = {{"OUT_DIR", dir.path()}, {"GREETING", "hi there"}};
  e.provide_cluster_info = true;
  RestConfig cluster;
  cluster.host = "https://127.0.0.1:6443";
  cluster.ca_data = "CA";
  auto cred = runExecPlugin(e, cluster, Context::background());
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->token, "tok-123");
  // Arguments arrive verbatim: nothing was expanded by a shell.
  EXPECT_EQ(*readFile(dir.path() + "/args"), "plain\ntwo words\n$(touch pwned)\n*\n");
  EXPECT_EQ(*readFile(dir.path() + "/env"), "hi there");
  // Parsed rather than compared as text, so the order of keys doesn't matter. The two bytes "CA"
  // are "Q0E=" in base64.
  auto info = nlohmann::json::parse(*readFile(dir.path() + "/info"));
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://127.0.0.1:6443");
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], "Q0E=");
}

TEST(ExecCredentialTest, ClientCertificate) {
  TempDir dir;
  ExecConfig e = execOf(plugin(dir, R"({"apiVersion":"client.authentication.k8s.io/v1",
      "kind":"ExecCredential","status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})"));
  // Without OUT_DIR the script would write to /args, /info and /env at the root.
  e.env = {{"OUT_DIR", dir.path()}};
  auto cred = runExecPlugin(e, RestConfig{}, Context::background());
  ASSERT_TRUE(cred) << cred.error().message();
  // A certificate pair is enough by itself, and the absent token reads as empty.
  EXPECT_EQ(cred->token, "");
  EXPECT_EQ(cred->cert_data, "CERT");
  EXPECT_EQ(cred->key_data, "KEY");
}

TEST(ExecCredentialTest, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;  // empty: the command does not exist
    const char* want;
    bool hint;
  };
  // The exit status case prints valid JSON as well, which shows that the status is looked at
  // before the output. The last script offers 3000000 bytes against the default limit of 1 << 20,
  // or 1048576.
  const Case cases[] = {
      {"missing command", "", "executable not found; get it from the vendor", true},
      {"exit status", "#!/bin/sh\necho '{}'\nexit 3\n",
       "exited with status 3; get it from the vendor", true},
      {"not JSON", "#!/bin/sh\necho hello\n", "output is not a JSON object", false},
      {"wrong version",
       "#!/bin/sh\necho "
       "'{\"apiVersion\":\"client.authentication.k8s.io/"
       "v1beta1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"t\"}}'\n",
       "answered with apiVersion \"client.authentication.k8s.io/v1beta1\"", false},
      {"no credential",
       "#!/bin/sh\necho "
       "'{\"apiVersion\":\"client.authentication.k8s.io/"
       "v1\",\"kind\":\"ExecCredential\",\"status\":{}}'\n",
       "neither a token nor a client certificate", false},
      {"cert without key",
       "#!/bin/sh\necho "
       "'{\"apiVersion\":\"client.authentication.k8s.io/"
       "v1\",\"kind\":\"ExecCredential\",\"status\":{\"clientCertificateData\":\"C\"}}'\n",
       "needs its key", false},
      {"huge output", "#!/bin/sh\nhead -c 3000000 /dev/zero\n", "output larger than", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = c.script.empty() ? dir.path() + "/no-such-plugin"
                                       : dir.write(std::string(c.name) + ".sh", c.script, 0700);
    auto cred = runExecPlugin(execOf(cmd), RestConfig{}, Context::background());
    ASSERT_FALSE(cred);
    // Each message names the command first. The hint belongs to a plugin that can't start or exits
    // with a failure, not to a bad answer.
    EXPECT_THAT(cred.error().message(), HasSubstr("exec plugin \"" + cmd + "\": "));
    EXPECT_THAT(cred.error().message(), HasSubstr(c.want));
    EXPECT_EQ(cred.error().message().find("vendor") != std::string::npos, c.hint);
  }
}

TEST(ExecCredentialTest, DeadlineKillsPlugin) {
  TempDir dir;
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself instead of
  // leaving it behind as an orphan.
  std::string cmd = dir.write("slow.sh", "#!/bin/sh\nexec sleep 30\n", 0700);
  auto start = Clock::now();
  auto cred = runExecPlugin(execOf(cmd), RestConfig{},
                            Context::background().withTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(cred);
  EXPECT_TRUE(cred.error().is(kDeadlineExceeded)) << cred.error().message();
  // Not left waiting for the plugin's own end.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(ExecCredentialTest, InteractiveAlwaysIsRefused) {
  // Were it run, /bin/true would print nothing and fail as bad JSON, so the word looked for below
  // proves that the mode was refused first.
  ExecConfig e = execOf("/bin/true");
  e.interactive_mode = "Always";
  auto cred = runExecPlugin(e, RestConfig{}, Context::background());
  ASSERT_FALSE(cred);
  EXPECT_THAT(cred.error().message(), HasSubstr("interactive"));
}

}  // namespace
}  // namespace plova::kube
