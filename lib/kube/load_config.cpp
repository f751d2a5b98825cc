#include "lib/kube/load_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "lib/kube/file_util.h"
#include "lib/kube/kubeconfig.h"

namespace plova::kube {
namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    std::string item(list.substr(start, colon - start));
    if (!item.empty() && seen.insert(item).second) out.push_back(std::move(item));
    start = colon + 1;
  }
  return out;
}

bool exists(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

}  // namespace

Result<RestConfig> inClusterConfig(const Environment& env, const LoadOptions& options) {
  std::string host = env.get("KUBERNETES_SERVICE_HOST");
  std::string port = env.get("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return fail(Error(kNotInCluster));
  RestConfig rc;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  rc.host = fmt::format("https://{}:{}", host, port);
  rc.origin = "in-cluster";
  std::string token_path = options.service_account_dir + "/token";
  auto token = readFile(token_path);
  if (!token) return fail(token.error());
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
  if (token->empty()) return failf("service account token {} is empty", token_path);
  rc.bearer_token = std::move(*token);
  rc.bearer_token_file = token_path;
  auto ca = readFile(options.service_account_dir + "/ca.crt");
  if (ca) {
    rc.ca_data = std::move(*ca);
  } else if (options.warn) {
    options.warn(fmt::format("in-cluster CA not loaded, using the system's trust store: {}",
                             ca.error().message()));
  }
  return rc;
}

Result<RestConfig> loadRestConfig(const Environment& env, const LoadOptions& options) {
  std::string list = env.get("KUBECONFIG");
  std::vector<std::string> files;
  std::string in_cluster_failure;
  if (list.empty()) {
    auto rc = inClusterConfig(env, options);
    if (rc) return rc;
    if (!rc.error().is(kNotInCluster)) {
      in_cluster_failure = rc.error().message();
      if (options.warn) {
        options.warn("in-cluster configuration failed, trying kubeconfig: " + in_cluster_failure);
      }
    }
    std::string home = env.homeDir();
    if (!home.empty()) files.push_back(home + "/.kube/config");
  } else {
    files = splitList(list);
  }

  Kubeconfig merged;
  bool loaded = false;
  std::vector<std::string> missing;
  for (const auto& path : files) {
    int err = 0;
    if (!exists(path, err)) {
      missing.push_back(errnoError("stat", path, err).message());
      continue;
    }
    Kubeconfig one = PLOVA_TRY(loadKubeconfigFile(path));
    mergeKubeconfig(merged, one);
    loaded = true;
  }
  if (!loaded) {
    std::string why;
    for (const auto& m : missing) why += (why.empty() ? "" : "; ") + m;
    if (files.empty()) why = "no home directory to find .kube/config in";
    if (!in_cluster_failure.empty()) why += "; in-cluster: " + in_cluster_failure;
    return failf("no kubeconfig found: {}", why);
  }
  return restConfigFromKubeconfig(merged, options.warn);
}

Result<RestConfig> configForSetting(std::string_view kubeconfig, Environment env,
                                    const LoadOptions& options) {
  env.set("KUBECONFIG", std::string(kubeconfig));
  auto rc = loadRestConfig(env, options);
  if (!rc) return fail(rc.error().context("unable to get config"));
  return rc;
}

}  // namespace plova::kube
