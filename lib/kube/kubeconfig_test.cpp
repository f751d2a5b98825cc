/*
 * Checks how kubeconfig text becomes a RestConfig, how strictly base64 is decoded, and which
 * source a configuration is taken from. The first tests build YAML from a cluster body and a user
 * body, and mostly pass it through one helper that parses and then resolves the current context.
 * The later ones write files into a temporary folder and hand the loader a made-up environment, so
 * the outcome rests on those files and variables. Expected values differ from source to source,
 * which shows which one won.
 */
#include "lib/kube/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kube/base64.h"
#include "lib/kube/load_config.h"
#include "lib/kube/temp_dir.h"

namespace plova::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

// A kubeconfig with one context "ctx" joining the given cluster and user bodies.
std::string oneContext(const std::string& cluster, const std::string& user) {
  // The bodies are pasted in as they stand, so the caller indents each line by four spaces and
  // ends it with a newline; otherwise the YAML nests wrongly.
  return "apiVersion: v1\nkind: Config\ncurrent-context: ctx\n"
         "clusters:\n- name: c\n  cluster:\n" +
         cluster + "users:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: ctx\n  context: {cluster: c, user: u}\n";
}

// Replaces the first occurrence only. `from` must occur in `s`: find() would otherwise give npos
// and replace() would throw std::out_of_range.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  return s.replace(s.find(from), from.size(), to);
}

// Errors from parsing and from resolving come back the same way, so a test need not know which
// step refused its input. Relative paths in the YAML resolve against /etc/kube.
Result<RestConfig> load(const std::string& yaml, std::vector<std::string>* warnings = nullptr) {
  auto cfg = parseKubeconfig(yaml, "/etc/kube");
  if (!cfg) return fail(cfg.error());
  return restConfigFromKubeconfig(*cfg, [&](std::string_view w) {
    // Makes a string of its own, because the view need not outlive the call.
    if (warnings != nullptr) warnings->emplace_back(w);
  });
}

TEST(KubeconfigTest, ReadsEveryField) {
  TempDir dir;
  dir.write("pki/ca.crt", "CA FROM FILE");
  dir.write("pki/client.crt", "CERT FROM FILE");
  dir.write("pki/client.key", "KEY FROM FILE");
  // The trailing newline must be gone from the bearer token checked below.
  dir.write("token", "file-token\n");
  // Paths are relative to the kubeconfig's folder, not the working directory.
  std::string path =
      dir.write("conf/config", oneContext("    server: https://10.0.0.1:6443/\n"
                                          "    certificate-authority: ../pki/ca.crt\n"
                                          "    tls-server-name: api.example\n"
                                          "    proxy-url: http://192.0.2.3:3128\n",
                                          "    client-certificate: ../pki/client.crt\n"
                                          "    client-key: ../pki/client.key\n"
                                          "    tokenFile: ../token\n"));
  // Loaded from disk rather than through load(), because the file's own folder matters here:
  // "../pki/ca.crt" in conf/config has to lead to pki/ca.crt beside conf.
  auto cfg = loadKubeconfigFile(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto rc = restConfigFromKubeconfig(*cfg, nullptr);
  ASSERT_TRUE(rc) << rc.error().message();
  // The server was written with a trailing slash, which the host no longer has.
  EXPECT_EQ(rc->host, "https://10.0.0.1:6443");
  EXPECT_EQ(rc->ca_data, "CA FROM FILE");
  EXPECT_EQ(rc->tls_server_name, "api.example");
  EXPECT_EQ(rc->proxy_url, "http://192.0.2.3:3128");
  EXPECT_EQ(rc->cert_data, "CERT FROM FILE");
  EXPECT_EQ(rc->key_data, "KEY FROM FILE");
  EXPECT_EQ(rc->bearer_token, "file-token");
  EXPECT_FALSE(rc->insecure);
  // The YAML sets no rates, so these are the values left when nothing chooses others.
  EXPECT_EQ(rc->qps, 20);
  EXPECT_EQ(rc->burst, 30);
}

// The files named under /missing are not expected to exist, so opening one would fail the load.
// Success therefore shows that a file is not even read when inline data or an inline token is
// present.
TEST(KubeconfigTest, DataWinsOverFilesAndTokenOverTokenFile) {
  auto rc =
      load(oneContext("    server: https://h\n"
                      "    certificate-authority: /missing/ca\n"
                      "    certificate-authority-data: " +
                          base64Encode("CA DATA") + "\n",
                      "    client-certificate-data: " + base64Encode("CERT") +
                          "\n"
                          "    client-key-data: " +
                          base64Encode("KEY") +
                          "\n"
                          "    token: inline\n"
                          "    tokenFile: /missing/token\n"));
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://h");
  EXPECT_EQ(rc->ca_data, "CA DATA");
  EXPECT_EQ(rc->cert_data, "CERT");
  EXPECT_EQ(rc->key_data, "KEY");
  EXPECT_EQ(rc->bearer_token, "inline");
}

// The password is in the input so that the test can also check that the warning does not repeat
// it.
TEST(KubeconfigTest, InsecureIsHonouredWithAWarning) {
  std::vector<std::string> warnings;
  auto rc = load(oneContext("    server: https://h\n    insecure-skip-tls-verify: true\n",
                            "    username: admin\n    password: s3cret\n"),
                 &warnings);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_TRUE(rc->insecure);
  EXPECT_EQ(rc->username, "admin");
  // An ASSERT, since the lines below index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("insecure-skip-tls-verify"));
  EXPECT_THAT(warnings[0], Not(HasSubstr("s3cret")));

  // The vector is reused, and a warning kept from the first load would fail the emptiness check.
  warnings.clear();
  // An explicit false counts as the secure setting and gives no warning. The empty user body shows
  // that a user without credentials is accepted.
  rc = load(oneContext("    server: https://h\n    insecure-skip-tls-verify: false\n", "    {}\n"),
            &warnings);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_FALSE(rc->insecure);
  EXPECT_TRUE(warnings.empty());
}

TEST(KubeconfigTest, ExecPlugin) {
  auto rc = load(oneContext("    server: https://h\n",
                            "    exec:\n"
                            "      apiVersion: client.authentication.k8s.io/v1\n"
                            "      command: ./bin/get-token\n"
                            "      args: [--a, 'b c']\n"
                            "      env: [{name: K, value: V}]\n"
                            "      installHint: install it\n"
                            "      provideClusterInfo: true\n"
                            "      interactiveMode: Never\n"));
  ASSERT_TRUE(rc) << rc.error().message();
  ASSERT_TRUE(rc->exec.has_value());
  // A command with a slash in it is joined to the kubeconfig's folder without being normalised, so
  // the "./" stays in the middle.
  EXPECT_EQ(rc->exec->command, "/etc/kube/./bin/get-token");
  // The quoted 'b c' stays one argument; it is not split at the space.
  EXPECT_EQ(rc->exec->args, (std::vector<std::string>{"--a", "b c"}));
  ASSERT_EQ(rc->exec->env.size(), 1u);
  EXPECT_EQ(rc->exec->env[0], std::make_pair(std::string("K"), std::string("V")));
  EXPECT_EQ(rc->exec->install_hint, "install it");
  EXPECT_TRUE(rc->exec->provide_cluster_info);

  // A bare command name is left for the PATH search.
  rc = load(
      oneContext("    server: https://h\n",
                 "    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: tok}\n"));
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->exec->command, "tok");
  // Under v1beta1 a left-out interactiveMode gets this default, while v1 without it is refused, as
  // a case of BadInputNamesTheProblem shows.
  EXPECT_EQ(rc->exec->interactive_mode, "IfAvailable");
}

// Each message is matched by a fragment that points at the faulty field, name or file, so
// rewording around it does not break the test.
TEST(KubeconfigTest, BadInputNamesTheProblem) {
  const std::string ok_cluster = "    server: https://h\n";
  const std::string ok_user = "    token: t\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* want;
  };
  // Cases built with oneContext are valid but for one fault, so the wanted message can come only
  // from that fault. For the same reason the CA data beside the insecure flag is proper base64
  // ("Q0E=" is "CA"): decoding passes and the clash itself is reported. Renaming user "u" to "v"
  // changes the definition only, so the context still asks for "u".
  const Case cases[] = {
      {"unparsable", "clusters: [\n  - {", "yaml: line"},
      {"top level not a map", "- a\n- b\n", "expected a mapping"},
      {"clusters not a list", "clusters: {a: 1}\n", "clusters: expected a list"},
      {"bad base64",
       oneContext("    server: https://h\n    certificate-authority-data: '!!!'\n", ok_user),
       "clusters[\"c\"].cluster.certificate-authority-data: illegal base64 data"},
      {"bad bool",
       oneContext("    server: https://h\n    insecure-skip-tls-verify: maybe\n", ok_user),
       "insecure-skip-tls-verify: expected true or false"},
      {"no current context", "clusters: []\n", "no current-context"},
      {"unknown context",
       replaced(oneContext(ok_cluster, ok_user), "current-context: ctx", "current-context: other"),
       "context \"other\" does not exist"},
      {"missing user", replaced(oneContext(ok_cluster, ok_user), "- name: u", "- name: v"),
       "user \"u\" of context \"ctx\" does not exist"},
      {"no server", oneContext("    {}\n", ok_user), "cluster \"c\" has no server defined"},
      {"missing CA file", oneContext(ok_cluster + "    certificate-authority: ca.pem\n", ok_user),
       "open /etc/kube/ca.pem: No such file or directory"},
      {"insecure with CA",
       oneContext(ok_cluster +
                      "    insecure-skip-tls-verify: true\n    certificate-authority-data: "
                      "Q0E=\n",
                  ok_user),
       "with the insecure flag is not allowed"},
      {"token and basic", oneContext(ok_cluster, "    token: t\n    username: a\n"),
       "more than one authentication method"},
      {"cert without key",
       oneContext(ok_cluster, "    client-certificate-data: " + base64Encode("C") + "\n"),
       "needs its key"},
      {"exec v1 without interactiveMode",
       oneContext(ok_cluster,
                  "    exec: {apiVersion: client.authentication.k8s.io/v1, command: x}\n"),
       "interactiveMode: must be set"},
      {"exec unknown version",
       oneContext(ok_cluster,
                  "    exec: {apiVersion: client.authentication.k8s.io/v1alpha1, command: x}\n"),
       "unsupported exec plugin version"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all of them share the same assertions.
    SCOPED_TRACE(c.name);
    auto rc = load(c.yaml);
    // Stops the whole test when a bad input is accepted, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(rc);
    EXPECT_THAT(rc.error().message(), HasSubstr(c.want));
  }
}

// Lengths 0 to 4 cover each form of padding: one byte ends in "==", two in "=", three in none, and
// four start a second group. The last input holds a NUL and a byte above 127; its explicit length
// of 3 is needed because a plain literal would end at the NUL.
TEST(Base64Test, DecodesStrictly) {
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  // Line breaks are skipped wherever they stand, so this reads as "YWJj".
  EXPECT_EQ(*base64Decode("YW\nJj\r\n"), "abc");
  // In order: padding missing, padding too early, padding after a full group, data after padding,
  // and a space, which is not skipped as line breaks are.
  for (const char* bad : {"YWJ", "Y=Jj", "YWJj=", "YW=j", "YW J"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// ---- where the configuration comes from

class LoadConfigTest : public ::testing::Test {
 protected:
  // Writes a file whose one context and cluster share a name, with no user, and returns its path.
  // With `current` left empty the file has the current-context key but no value, which counts as
  // not setting it.
  std::string kubeconfig(const std::string& file, const std::string& context,
                         const std::string& server, const std::string& current = "") {
    return dir_.write(file, "current-context: " + current + "\n" + "clusters:\n- name: " + context +
                                "\n  cluster: {server: '" + server + "'}\ncontexts:\n- name: " +
                                context + "\n  context: {cluster: " + context + "}\n");
  }
  // HOME points into the temporary folder unless the caller gave one, since emplace() keeps an
  // existing key. Without it a test could depend on the home folder of whoever runs it.
  Environment env(std::map<std::string, std::string> vars) {
    vars.emplace("HOME", dir_.path() + "/home");
    return Environment(std::move(vars));
  }
  // The service account folder does not exist until a test writes sa/ files. The warning sink
  // captures `this`, so the options must not outlive the fixture.
  LoadOptions options() {
    LoadOptions o;
    o.service_account_dir = dir_.path() + "/sa";
    o.warn = [this](std::string_view w) { warnings_.emplace_back(w); };
    return o;
  }
  // GoogleTest builds a new fixture for each test, so neither files nor warnings carry over.
  TempDir dir_;
  std::vector<std::string> warnings_;
};

TEST_F(LoadConfigTest, KubeconfigListMergesFirstWins) {
  std::string a = kubeconfig("a", "shared", "https://from-a");
  std::string b = kubeconfig("b", "shared", "https://from-b", "shared");
  std::string missing = dir_.path() + "/missing";
  // The list starts with a file that does not exist and has an empty entry between the two colons;
  // both are passed over without an error.
  auto rc = loadRestConfig(env({{"KUBECONFIG", missing + "::" + a + ":" + b}}), options());
  ASSERT_TRUE(rc) << rc.error().message();
  // current-context comes from b, the first file that sets it; the context
  // and cluster definitions from a, the first file that has them.
  EXPECT_EQ(rc->host, "https://from-a");

  // With the order reversed, b supplies both the current context and the definitions, so the host
  // changes.
  rc = loadRestConfig(env({{"KUBECONFIG", b + ":" + a}}), options());
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://from-b");
}

TEST_F(LoadConfigTest, InClusterWhenKubeconfigIsEmpty) {
  dir_.write("sa/token", "sa-token\n");
  dir_.write("sa/ca.crt", "SA CA");
  // A usable home config is present as well, so the checks below show that the pod's account goes
  // before it.
  kubeconfig("home/.kube/config", "home", "https://home", "home");
  std::map<std::string, std::string> pod = {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"}};
  auto rc = loadRestConfig(env(pod), options());
  ASSERT_TRUE(rc) << rc.error().message();
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's.
  EXPECT_EQ(rc->host, "https://[fd00::1]:443");
  EXPECT_EQ(rc->bearer_token, "sa-token");
  EXPECT_EQ(rc->ca_data, "SA CA");

  // KUBECONFIG set: the pod's account is not used.
  pod["KUBECONFIG"] = dir_.path() + "/home/.kube/config";
  rc = loadRestConfig(env(pod), options());
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://home");
}

TEST_F(LoadConfigTest, FallsBackToHomeConfig) {
  // Only the home config is written; there is no sa/ folder, which the second half relies on.
  kubeconfig("home/.kube/config", "home", "https://home", "home");
  // Not in a pod.
  auto rc = loadRestConfig(env({}), options());
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://home");
  EXPECT_TRUE(warnings_.empty());

  // In a pod whose token is missing: a warning, then the home config.
  rc = loadRestConfig(
      env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}),
      options());
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://home");
  // The first load left no warnings, so this one belongs to the second load. It must name the
  // token file that could not be read.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("sa/token"));
}

TEST_F(LoadConfigTest, SettingReplacesKubeconfigVariable) {
  std::string a = kubeconfig("a", "a", "https://a", "a");
  std::string b = kubeconfig("b", "b", "https://b", "b");
  // Both files are valid and each names its own host, so the host shows that the setting won over
  // the variable.
  auto rc = configForSetting(b, env({{"KUBECONFIG", a}}), options());
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->host, "https://b");

  // An empty setting clears KUBECONFIG: the home config, which is missing.
  rc = configForSetting("", env({{"KUBECONFIG", a}}), options());
  // File a still exists and would have loaded, so the failure shows that KUBECONFIG was really
  // ignored.
  ASSERT_FALSE(rc);
  EXPECT_THAT(rc.error().message(), StartsWith("unable to get config: no kubeconfig found: "));
  EXPECT_THAT(rc.error().message(), HasSubstr("home/.kube/config: No such file or directory"));

  // The list is never closed, which makes it a syntax error. A file that exists but cannot be
  // parsed is reported with its path, unlike the missing one that KubeconfigListMergesFirstWins
  // passes over.
  dir_.write("bad", "clusters: [");
  rc = configForSetting(dir_.path() + "/bad", env({}), options());
  ASSERT_FALSE(rc);
  EXPECT_THAT(rc.error().message(),
              StartsWith("unable to get config: error loading config file \"" + dir_.path() +
                         "/bad\": yaml: "));
}

}  // namespace
}  // namespace plova::kube
