// Everything needed to reach one API server as one user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plova::kube {

// Receives warnings meant for the operator (never secrets).
using WarningSink = std::function<void(std::string_view)>;

inline constexpr double kDefaultQps = 20;
inline constexpr int kDefaultBurst = 30;

// An exec credential plugin (client.authentication.k8s.io v1 or v1beta1).
struct ExecConfig {
  std::string api_version;
  std::string command;  // run directly, never through a shell
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"
};

struct RestConfig {
  std::string host;     // "https://host:port", no path
  std::string ca_data;  // PEM; empty means the system's trust store
  std::string tls_server_name;
  std::string proxy_url;  // an http:// proxy; empty: the environment's, if any
  bool insecure = false;
  std::string cert_data;  // PEM
  std::string key_data;   // PEM
  std::string bearer_token;
  std::string bearer_token_file;  // where bearer_token was read from, if anywhere
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  double qps = kDefaultQps;
  int burst = kDefaultBurst;
  std::string origin;  // where the configuration came from, for messages
};

}  // namespace plova::kube
