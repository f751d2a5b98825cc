/*
 * Runs the plugin binary as a child process and turns its output and the cluster's state into
 * values that tests can compare. A test builds an environment with cniEnv, may change it, hands it
 * to runPlugin, then judges the exit with endedCleanly and the output of a failed run with
 * errorObject. Apart from the process, allLeases takes a snapshot of the Leases over the API,
 * which expectLeaseInvariants can check. Failed checks are recorded or returned, so the calling
 * test decides whether to go on.
 */
#include "tests/fault/plugin_harness.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/support/cluster.h"

namespace plova::testing {

std::map<std::string, std::string> cniEnv(const std::string& command, const std::string& container,
                                          const std::string& kubeconfig) {
  auto env = baseEnv("/nonexistent");
  env["KUBECONFIG"] = kubeconfig;
  env["CNI_COMMAND"] = command;
  env["CNI_CONTAINERID"] = container;
  env["CNI_NETNS"] = "/var/run/netns/reliability";
  env["CNI_IFNAME"] = "eth0";
  env["CNI_PATH"] = "/usr/lib/cni";
  env["CNI_NETNS_OVERRIDE"] = "1";
  return env;
}

TimedRun runPlugin(std::map<std::string, std::string> env, std::string stdin_data,
                   std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  TimedRun out;
  out.result = run({kPluginPath},
                   {.env = std::move(env), .stdin_data = std::move(stdin_data), .timeout = timeout});
  // The time covers starting the process as well as its work, and fractions of a millisecond are
  // dropped.
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

::testing::AssertionResult endedCleanly(const ProcessResult& r) {
  if (r.signal != 0) {
    return ::testing::AssertionFailure() << "ended by signal " << r.signal << "; stderr: " << r.err;
  }
  if (r.exit_code != 0 && r.exit_code != 1) {
    return ::testing::AssertionFailure() << "exit status " << r.exit_code << "; stderr: " << r.err;
  }
  return ::testing::AssertionSuccess();
}

std::optional<ErrorObject> errorObject(const std::string& out) {
  using Ordered = nlohmann::ordered_json;
  // Checked before parsing because the parser skips whitespace; even a line break at the very end
  // fails.
  if (out.find('\n') != std::string::npos) {
    ADD_FAILURE() << "a line break in the error object: " << out;
    return std::nullopt;
  }
  Ordered j;
  try {
    j = Ordered::parse(out);  // rejects invalid UTF-8
  } catch (const Ordered::exception& e) {
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << out.substr(0, 300);
    return std::nullopt;
  }
  if (!j.is_object()) {
    ADD_FAILURE() << "not an object: " << out.substr(0, 300);
    return std::nullopt;
  }
  // ordered_json keeps the printed order. A plain json object would sort the keys to code,
  // details, msg and hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const bool with_details = j.contains("details");
  const std::vector<std::string> want =
      with_details ? std::vector<std::string>{"code", "msg", "details"}
                   : std::vector<std::string>{"code", "msg"};
  // Keys are compared first, so the lookups after it find their entries. A code of 6 passes and -1
  // does not, since it parses as signed.
  if (keys != want || !j["code"].is_number_unsigned() || !j["msg"].is_string() ||
      j["msg"].get<std::string>().empty() ||
      (with_details && (!j["details"].is_string() || j["details"].get<std::string>().empty()))) {
    ADD_FAILURE() << "not a CNI error object: " << out.substr(0, 300);
    return std::nullopt;
  }
  return ErrorObject{j["code"].get<unsigned>(), j["msg"].get<std::string>(),
                     with_details ? j["details"].get<std::string>() : ""};
}

std::vector<LeaseView> allLeases() {
  std::vector<LeaseView> out;
  auto r = Cluster::get().request(Identity::kAdmin, "GET", kLeasesPath);
  EXPECT_EQ(r.status, 200) << r.body;
  // The failure is recorded above; the caller gets an empty list, not an exception.
  if (r.status != 200) return out;
  const auto listed = nlohmann::json::parse(r.body);
  for (const auto& item : listed["items"]) {
    out.push_back({item["metadata"].value("name", ""), item["spec"].value("ip", ""),
                   item["spec"].value("for", ""), item["metadata"].value("resourceVersion", "")});
  }
  return out;
}

void expectLeaseInvariants(const std::vector<LeaseView>& leases) {
  std::set<std::string> addresses, containers;
  // An empty list passes, so a caller that expects a Lease must look for it itself.
  for (const auto& l : leases) {
    EXPECT_TRUE(addresses.insert(l.ip).second) << "address held twice: " << l.ip;
    EXPECT_TRUE(containers.insert(l.container).second)
        << "a container holds two Leases: " << l.container.substr(0, 80);
    EXPECT_EQ(l.name, leaseName(l.ip));
  }
}

std::string leaseName(const std::string& ip) {
  std::string name = ip;
  for (char& c : name) c = c == '.' ? '-' : c;
  return name;
}

}  // namespace plova::testing
