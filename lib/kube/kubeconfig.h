// kubeconfig files: parsing, merging several of them, and picking the
// cluster and user of the current context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/rest_config.h"

namespace plova::kube {

// Paths are absolute (resolved against the file's folder) and "-data"
// fields are decoded.
struct KubeCluster {
  std::string server;
  std::string certificate_authority;
  std::string certificate_authority_data;
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string proxy_url;
};

struct KubeUser {
  std::string client_certificate;
  std::string client_certificate_data;
  std::string client_key;
  std::string client_key_data;
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
};

struct KubeContext {
  std::string cluster;
  std::string user;
};

struct Kubeconfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
  std::string current_context;
  std::string origin;  // the files it came from
};

// Parses kubeconfig YAML; relative paths resolve against `dir`.
Result<Kubeconfig> parseKubeconfig(std::string_view yaml, std::string_view dir);
// Reads and parses one file; the error names the file.
Result<Kubeconfig> loadKubeconfigFile(const std::string& path);
// Adds what `into` lacks: the first definition of a name wins, as does the
// first current-context that is set.
void mergeKubeconfig(Kubeconfig& into, const Kubeconfig& from);

// The configuration of the current context; files named by it are read.
Result<RestConfig> restConfigFromKubeconfig(const Kubeconfig& config, const WarningSink& warn);

}  // namespace plova::kube
