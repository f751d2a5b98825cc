// The client against the local control plane: every operation, the reasons
// the plugin acts on, each way of authenticating, and TLS failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "lib/kube/base64.h"
#include "lib/kube/file_util.h"
#include "lib/kube/kube.h"
#include "lib/kube/kubeconfig.h"
#include "lib/kube/load_config.h"
#include "lib/kube/temp_dir.h"
#include "tests/support/cluster.h"

namespace plova::kube {
namespace {

using nlohmann::json;
using plova::testing::Cluster;
using plova::testing::Identity;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

const GroupVersionKind kLease{"ipam.plova.dev", "v1", "Lease"};
const GroupVersionKind kRange{"ipam.plova.dev", "v1", "Range"};
constexpr const char* kLeaseName = "192-0-2-10";
constexpr const char* kRangeName = "plova-kube-test";

// The name is fixed and only `for` varies. Two leases made here collide on the server, which the
// duplicate case needs, while `for` still tells which of them is stored.
json lease(const std::string& ctr) {
  return {{"apiVersion", "ipam.plova.dev/v1"},
          {"kind", "Lease"},
          {"metadata", {{"name", kLeaseName}}},
          {"spec", {{"ip", "192.0.2.10"}, {"for", ctr}, {"agent", "cni/plova-ipam/x"}}}};
}

// Each call starts a new 20 second limit, so it bounds one operation and not the whole test.
Context soon() { return Context::background().withTimeout(std::chrono::seconds(20)); }

// Deletes its fixed names before each test as well as after it: a run that was killed never
// reached TearDown, and its leftover lease would turn the first create into AlreadyExists.
class KubeIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { cleanUp(); }
  void TearDown() override { cleanUp(); }
  void cleanUp() {
    const Cluster& c = Cluster::get();
    c.request(Identity::kAdmin, "DELETE",
              std::string("/apis/ipam.plova.dev/v1/leases/") + kLeaseName);
    c.request(Identity::kAdmin, "DELETE",
              std::string("/apis/ipam.plova.dev/v1/ranges/") + kRangeName);
  }

  // The debug callback holds `this`, so the client must not outlive the fixture. A failed load is
  // recorded with EXPECT, because ASSERT cannot be used in a function that returns a value;
  // callers have to check for null before they use the client.
  std::unique_ptr<KubeClient> clientFrom(const std::string& kubeconfig) {
    TransportOptions options;
    options.debug = [this](std::string_view line) { debug_.emplace_back(line); };
    auto client = clientForSetting(kubeconfig, Environment::fromProcess(), {}, options);
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // The admin kubeconfig's cluster, for writing variants of it.
  KubeCluster adminCluster() {
    auto cfg = loadKubeconfigFile(Cluster::get().kubeconfig(Identity::kAdmin));
    if (!cfg || cfg->clusters.empty()) {
      ADD_FAILURE() << "no usable admin kubeconfig";
      return {};
    }
    return cfg->clusters.begin()->second;
  }
  std::string adminToken() { return tokenOf(Identity::kAdmin); }
  // Reads only an inline token; a user with just a token file or a certificate gives an empty
  // string. LeaseLifecycleOnOneConnection needs a non-empty one: every string contains the empty
  // string, so its check on the log lines would fail.
  std::string tokenOf(Identity who) {
    auto cfg = loadKubeconfigFile(Cluster::get().kubeconfig(who));
    if (!cfg || cfg->users.empty()) {
      ADD_FAILURE() << "no usable kubeconfig";
      return "";
    }
    return cfg->users.begin()->second.token;
  }
  // A kubeconfig for the plane with the given CA and user body.
  std::string writeKubeconfig(const std::string& name, const std::string& ca_pem,
                              const std::string& user) {
    // `user` is pasted in as it stands, so it must be indented by four spaces and end in a
    // newline, or `contexts:` would run into its last line. Relative paths in it resolve against
    // dir_, where the file is written.
    return dir_.write(name,
                      "apiVersion: v1\nkind: Config\ncurrent-context: t\n"
                      "clusters:\n- name: c\n  cluster:\n    server: " +
                          adminCluster().server + "\n    certificate-authority-data: " +
                          base64Encode(ca_pem) + "\nusers:\n- name: u\n  user:\n" + user +
                          "contexts:\n- name: t\n  context: {cluster: c, user: u}\n");
  }

  TempDir dir_;
  std::vector<std::string> debug_;
};

// The steps build on each other, each relying on the version the one before left on the server.
// They must share one client, or the counts at the end no longer hold.
TEST_F(KubeIntegrationTest, LeaseLifecycleOnOneConnection) {
  auto client = clientFrom(Cluster::get().kubeconfig(Identity::kNode));
  ASSERT_NE(client, nullptr);

  auto created = client->create(soon(), kLease, lease("c1"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["spec"]["for"], "c1");
  std::string rv = (*created)["metadata"]["resourceVersion"];

  auto dup = client->create(soon(), kLease, lease("c2"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(reasonOf(dup.error()), "AlreadyExists");
  EXPECT_EQ(dup.error().message(), R"(leases.ipam.plova.dev "192-0-2-10" already exists)");

  auto list = client->list(soon(), kLease);
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& item : (*list)["items"]) found |= item["metadata"]["name"] == kLeaseName;
  EXPECT_TRUE(found);

  // The copy keeps the resourceVersion from the create, which is still current, so this update is
  // accepted. The second update sends *created with that same version, by then one write old, and
  // gets 409 Conflict.
  json changed = *created;
  changed["spec"]["for"] = "c3";
  auto updated = client->update(soon(), kLease, changed);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*updated)["spec"]["for"], "c3");
  EXPECT_NE((*updated)["metadata"]["resourceVersion"], rv);

  // The object as first listed is now stale.
  auto stale = client->update(soon(), kLease, *created);
  ASSERT_FALSE(stale);
  EXPECT_EQ(reasonOf(stale.error()), "Conflict");
  EXPECT_EQ(codeOf(stale.error()), 409);

  auto got = client->get(soon(), kLease, kLeaseName);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["spec"]["for"], "c3");

  ASSERT_TRUE(client->remove(soon(), kLease, kLeaseName));
  auto again = client->remove(soon(), kLease, kLeaseName);
  ASSERT_FALSE(again);
  EXPECT_EQ(reasonOf(again.error()), "NotFound");
  EXPECT_EQ(again.error().message(), R"(leases.ipam.plova.dev "192-0-2-10" not found)");

  // Discovery and eight operations, one TLS handshake.
  EXPECT_EQ(client->stats().requests, 9);
  EXPECT_EQ(client->stats().connections, 1);
  ASSERT_EQ(debug_.size(), 9u);
  EXPECT_THAT(debug_[0], HasSubstr("(new connection)"));
  for (const auto& line : debug_) {
    EXPECT_THAT(line, HasSubstr(" HTTP/1.1 "));
    // A log line may describe the request but must not carry the bearer token.
    EXPECT_THAT(line, Not(HasSubstr(tokenOf(Identity::kNode))));
  }
}

TEST_F(KubeIntegrationTest, DeleteWithPreconditionsSparesAReplacedObject) {
  auto client = clientFrom(Cluster::get().kubeconfig(Identity::kNode));
  ASSERT_NE(client, nullptr);
  auto first = client->create(soon(), kLease, lease("c1"));
  ASSERT_TRUE(first) << first.error().message();
  // The name cannot tell the first lease from its successor, but the server gives each created
  // object a new uid.
  Preconditions listed{(*first)["metadata"]["uid"], (*first)["metadata"]["resourceVersion"]};

  // The address is released and leased again under the same name.
  ASSERT_TRUE(client->remove(soon(), kLease, kLeaseName));
  auto second = client->create(soon(), kLease, lease("c2"));
  ASSERT_TRUE(second) << second.error().message();

  // Without `listed` this call would delete the lease that now belongs to c2. The server compares
  // the preconditions as part of the delete, so nothing can change between check and removal.
  auto refused = client->remove(soon(), kLease, kLeaseName, listed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reasonOf(refused.error()), "Conflict");
  auto kept = client->get(soon(), kLease, kLeaseName);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)["spec"]["for"], "c2");

  Preconditions current{(*second)["metadata"]["uid"], (*second)["metadata"]["resourceVersion"]};
  EXPECT_TRUE(client->remove(soon(), kLease, kLeaseName, current));
}

TEST_F(KubeIntegrationTest, NodeMayNotWriteRanges) {
  auto client = clientFrom(Cluster::get().kubeconfig(Identity::kNode));
  ASSERT_NE(client, nullptr);
  // The list has to succeed first: it shows that login and resource are in order, so the 403 below
  // is about the right to create.
  ASSERT_TRUE(client->list(soon(), kRange));
  json range = {{"apiVersion", "ipam.plova.dev/v1"},
                {"kind", "Range"},
                {"metadata", {{"name", kRangeName}}},
                {"spec", {{"type", "IPv4"}, {"network", "198.51.100.0/24"}}}};
  auto created = client->create(soon(), kRange, range);
  ASSERT_FALSE(created);
  EXPECT_EQ(reasonOf(created.error()), "Forbidden");
  EXPECT_EQ(codeOf(created.error()), 403);
  EXPECT_THAT(created.error().message(), HasSubstr("cannot create resource \"ranges\""));
}

TEST_F(KubeIntegrationTest, Authentication) {
  KubeCluster cluster = adminCluster();
  const std::string ca = cluster.certificate_authority_data;
  const std::string token = adminToken();
  // The file ends in a newline, which restConfigFromKubeconfig strips; left in, it would end up in
  // the Authorization header and break the request.
  dir_.write("secrets/token", token + "\n");
  // The plugin takes the token from its environment, so its case passes only if the `env` entries
  // of the kubeconfig reach the process. The file needs its execute bit to be run.
  std::string plugin = dir_.write(
      "bin/get-token",
      "#!/bin/sh\n"
      "printf "
      "'{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"%s\"}}' \"$PLOVA_TEST_TOKEN\"\n",
      0700);
  struct Case {
    const char* name;
    std::string user;
    std::string reason;  // empty: the list succeeds
  };
  // The last two cases fail at different stages. A bad token fails authentication, which is 401
  // Unauthorized; no credentials at all are taken as the anonymous user, who has no right to list
  // leases, which is 403 Forbidden.
  const Case cases[] = {
      {"token", "    token: " + token + "\n", ""},
      {"token file relative to the kubeconfig", "    tokenFile: secrets/token\n", ""},
      {"exec plugin",
       "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
       "      command: ./bin/get-token\n      env: [{name: PLOVA_TEST_TOKEN, value: " +
           token + "}]\n",
       ""},
      {"wrong token", "    token: not-a-valid-token\n", "Unauthorized"},
      {"anonymous", "    {}\n", "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = clientFrom(writeKubeconfig("config", ca, c.user));
    ASSERT_NE(client, nullptr);
    auto list = client->list(soon(), kLease);
    if (c.reason.empty()) {
      EXPECT_TRUE(list) << list.error().message();
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(reasonOf(list.error()), c.reason) << list.error().message();
    }
  }
}

TEST_F(KubeIntegrationTest, ClientCertificateLogin) {
  auto client = clientFrom(Cluster::get().kubeconfig(Identity::kCert));
  ASSERT_NE(client, nullptr);
  auto list = client->list(soon(), kLease);
  ASSERT_TRUE(list) << list.error().message();
  auto range = client->create(soon(), GroupVersionKind{"ipam.plova.dev", "v1", "Range"},
                              json{{"apiVersion", "ipam.plova.dev/v1"},
                                   {"kind", "Range"},
                                   {"metadata", {{"name", "cert-made"}}},
                                   {"spec", json::object()}});
  ASSERT_FALSE(range);
  EXPECT_EQ(reasonOf(range.error()), "Forbidden");
  // The server names the user it refused, so this also shows which identity it took from the
  // login.
  EXPECT_THAT(range.error().message(), HasSubstr("system:node:plova-cert"));
}

TEST_F(KubeIntegrationTest, WrongCaFailsBeforeAnyRequest) {
  std::string key = dir_.path() + "/other.key";
  std::string crt = dir_.path() + "/other.crt";
  // Makes a self-signed CA that did not sign the API server's certificate. The openssl program
  // must be on PATH; its output is thrown away, so a failure shows only as a non-zero status.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=plova-other-ca -keyout " + key +
      " -out " + crt + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto other_ca = readFile(crt);
  ASSERT_TRUE(other_ca);
  auto client =
      clientFrom(writeKubeconfig("config", *other_ca, "    token: " + adminToken() + "\n"));
  ASSERT_NE(client, nullptr);
  auto list = client->list(soon(), kLease);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("certificate verification failed"));
  // The handshake failed, so there is no API server reply to take a reason from, and the token was
  // not sent in any request.
  EXPECT_EQ(reasonOf(list.error()), "");
  EXPECT_EQ(client->stats().requests, 0);
}

}  // namespace
}  // namespace plova::kube

namespace plova::kube {
namespace {

const GroupVersionKind kNamespace{"", "v1", "Namespace"};
const GroupVersionKind kServiceAccount{"", "v1", "ServiceAccount"};
const GroupVersionKind kPod{"", "v1", "Pod"};
constexpr const char* kNs = "plova-kube-test";
// Nodes that do not exist: the API server stores pods bound to them, and
// no kubelet ever runs them.
constexpr const char* kNodeA = "plova-fake-node-a";
constexpr const char* kNodeB = "plova-fake-node-b";
// Each pod name used with this fixture has to be listed here, because cleanUp deletes only these.
// One left out would stay in the lasting namespace and make the next run's create fail.
const char* const kPods[] = {"on-a", "on-b", "on-a-2", "on-b-2", "unbound"};

json pod(const std::string& name, const std::string& node) {
  // The outermost braces after "containers" make it an array of one object. With one pair fewer
  // nlohmann::json would build a plain object, which is not a valid container list.
  json spec = {{"automountServiceAccountToken", false},
               {"containers", {{{"name", "c"}, {"image", "plova.invalid/never-runs:0"}}}}};
  if (!node.empty()) spec["nodeName"] = node;
  return {{"metadata", {{"name", name}, {"labels", {{"app", "plova-kube-test"}}}}}, {"spec", spec}};
}

// Pods of the core group in a namespace of their own, as the admin. The
// namespace stays: without a controller manager a deleted namespace stays
// Terminating for ever.
class KubeNamespacedTest : public ::testing::Test {
 protected:
  // The namespace must exist before its service account, and both before any pod. AlreadyExists
  // counts as success, as both outlast the test. If a step fails, googletest skips the test body
  // but still runs TearDown, whose cleanUp does not touch client_ and so works while it is null.
  void SetUp() override {
    auto c =
        clientForSetting(Cluster::get().kubeconfig(Identity::kAdmin), Environment::fromProcess());
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    auto ns = client_->create(soon(), kNamespace, {{"metadata", {{"name", kNs}}}});
    ASSERT_TRUE(ns || isAlreadyExists(ns.error())) << ns.error().message();
    // Pods need their service account, which no controller makes here.
    auto sa = client_->create(soon(), kServiceAccount, kNs, {{"metadata", {{"name", "default"}}}});
    ASSERT_TRUE(sa || isAlreadyExists(sa.error())) << sa.error().message();
    cleanUp();
  }
  void TearDown() override { cleanUp(); }
  void cleanUp() {
    // At once: a pod bound to a node otherwise waits for its kubelet.
    for (const char* name : kPods) {
      Cluster::get().request(Identity::kAdmin, "DELETE",
                             std::string("/api/v1/namespaces/") + kNs + "/pods/" + name,
                             R"({"gracePeriodSeconds":0})");
    }
  }
  // Returns a null json on failure, after recording it, so the test runs on; check is_object()
  // before relying on the fields.
  json mustCreate(const json& object) {
    auto created = client_->create(soon(), kPod, kNs, object);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : json();
  }

  std::unique_ptr<KubeClient> client_;
};

// Sorted, so comparisons do not depend on the server's order. The list must have `items`: on a
// const json, operator[] with a missing key is undefined.
std::vector<std::string> namesOf(const json& list) {
  std::vector<std::string> names;
  for (const auto& item : list["items"]) names.push_back(item["metadata"]["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(KubeNamespacedTest, ListAndWatchPodsOfOneNode) {
  mustCreate(pod("on-a", kNodeA));
  mustCreate(pod("on-b", kNodeB));
  // No namespace is set, so this selects across all of them; the exact comparison below relies on
  // nobody else binding pods to the made-up node.
  const ListOptions on_a{.field_selector = fieldSelectorTerm("spec.nodeName", kNodeA)};

  auto all = client_->list(soon(), kPod, ListOptions{.ns = kNs});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"on-a", "on-b"}));
  auto listed = client_->list(soon(), kPod, on_a);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(namesOf(*listed), (std::vector<std::string>{"on-a"}));
  auto labelled =
      client_->list(soon(), kPod,
                    ListOptions{.field_selector = fieldSelectorTerm("spec.nodeName", kNodeB),
                                .label_selector = "app=plova-kube-test"});
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(namesOf(*labelled), (std::vector<std::string>{"on-b"}));
  auto no_label =
      client_->list(soon(), kPod, ListOptions{.ns = kNs, .label_selector = "app=other"});
  ASSERT_TRUE(no_label) << no_label.error().message();
  EXPECT_EQ(namesOf(*no_label), std::vector<std::string>{});

  // Changes on both nodes after the list; the last one is on node A, so by
  // the time it arrives every earlier event would have.
  mustCreate(pod("on-b-2", kNodeB));
  auto got_b = client_->get(soon(), kPod, kNs, "on-b");
  ASSERT_TRUE(got_b) << got_b.error().message();
  (*got_b)["metadata"]["labels"]["touched"] = "yes";
  ASSERT_TRUE(client_->update(soon(), kPod, kNs, *got_b));
  auto got_a = client_->get(soon(), kPod, kNs, "on-a");
  ASSERT_TRUE(got_a) << got_a.error().message();
  (*got_a)["metadata"]["labels"]["touched"] = "yes";
  ASSERT_TRUE(client_->update(soon(), kPod, kNs, *got_a));
  mustCreate(pod("on-a-2", kNodeA));

  std::vector<std::string> seen;
  const ErrorValue done{"done"};
  // Starts from the version of the node A list, so only later changes arrive: ADDED on-b-2,
  // MODIFIED on-b, MODIFIED on-a, ADDED on-a-2. The field selector drops the first two. The
  // watch's 15 seconds are shorter than the context's 20, so a missing event would end the watch
  // before the deadline.
  auto watched = client_->watch(soon(), kPod, on_a,
                                (*listed)["metadata"]["resourceVersion"].get<std::string>(),
                                std::chrono::seconds(15), [&](WatchEvent e) -> Status {
                                  // A bookmark only reports a resourceVersion, so it has no name
                                  // to read and is no change to record.
                                  if (e.type == "BOOKMARK") return {};
                                  std::string name = e.object["metadata"]["name"];
                                  seen.push_back(e.type + " " + name);
                                  // Returning an error is how the handler stops the watch. `done`
                                  // is this test's own value, so the check afterwards can tell
                                  // this stop from a real failure.
                                  if (name == "on-a-2") return fail(done);
                                  return {};
                                });
  ASSERT_FALSE(watched);  // ended by the handler, not by the timeout
  EXPECT_TRUE(watched.error().is(done)) << watched.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"MODIFIED on-a", "ADDED on-a-2"}));
}

TEST_F(KubeNamespacedTest, GetAndRemoveWithPreconditions) {
  // The pod has no node, so a plain delete removes it at once. A bound one would linger until its
  // kubelet confirmed, and the name could not be used again below.
  json first = mustCreate(pod("unbound", ""));
  ASSERT_TRUE(first.is_object());
  auto got = client_->get(soon(), kPod, kNs, "unbound");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["metadata"]["uid"], first["metadata"]["uid"]);
  auto elsewhere = client_->get(soon(), kPod, "default", "unbound");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(isNotFound(elsewhere.error()));

  // The pod is replaced by one of the same name: the first one's uid no
  // longer matches.
  ASSERT_TRUE(client_->remove(soon(), kPod, kNs, "unbound"));
  json second = mustCreate(pod("unbound", ""));
  auto refused =
      client_->remove(soon(), kPod, kNs, "unbound", Preconditions{first["metadata"]["uid"], ""});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isConflict(refused.error())) << refused.error().message();
  ASSERT_TRUE(client_->get(soon(), kPod, kNs, "unbound"));

  ASSERT_TRUE(client_->remove(
      soon(), kPod, kNs, "unbound",
      Preconditions{second["metadata"]["uid"], second["metadata"]["resourceVersion"]}));
  auto gone = client_->get(soon(), kPod, kNs, "unbound");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));
}

}  // namespace
}  // namespace plova::kube
