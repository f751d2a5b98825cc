// Access to the local control plane that scripts/cluster.sh runs, for
// integration tests: its kubeconfigs, and raw HTTPS requests as the admin or
// the node identity to set up and inspect objects.
#pragma once

#include <functional>
#include <string>

namespace plova::testing {

// kCert is a node identity that logs in with a client certificate; kAgent
// the node agent's service account, as deploy/rbac binds it.
enum class Identity { kAdmin, kNode, kCert, kAgent };

struct HttpReply {
  long status = 0;
  std::string body;
};

class Cluster {
 public:
  // Reads the plane's state; fails the current test when it is not up.
  static const Cluster& get();

  const std::string& server() const { return server_; }
  std::string kubeconfig(Identity who) const;

  // One request to the API server; `body` is JSON.
  HttpReply request(Identity who, const std::string& method, const std::string& path,
                    const std::string& body = "") const;

 private:
  std::string dir_;
  std::string server_;
  std::string admin_token_;
  std::string node_token_;
  std::string agent_token_;
};

// The state folder of the plane (PLOVA_CLUSTER_DIR or its default).
std::string clusterDir();

inline constexpr const char* kRangesPath = "/apis/ipam.plova.dev/v1/ranges";
inline constexpr const char* kLeasesPath = "/apis/ipam.plova.dev/v1/leases";

// Creates, as the admin, the IPv4 Range `name` over `network` with `gateway`,
// and one sub-range from `from` to `to` when `from` is given.
HttpReply createRange(const std::string& name, const std::string& network,
                      const std::string& gateway, const std::string& from = "",
                      const std::string& to = "");

// Deletes, as the admin, the Leases whose container (spec.for) `owned`
// picks, then the Range `name`.
void removeRange(const std::string& name, const std::function<bool(const std::string&)>& owned);

}  // namespace plova::testing
