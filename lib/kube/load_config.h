// Where the client configuration comes from: the pod's service account, the
// files listed in KUBECONFIG, or ~/.kube/config.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/environment.h"
#include "lib/kube/rest_config.h"

namespace plova::kube {

inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

struct LoadOptions {
  // Holds "token" and "ca.crt" when running in a pod.
  std::string service_account_dir = std::string(kServiceAccountDir);
  WarningSink warn;
};

// In-cluster errors that only mean "not in a pod" answer is(kNotInCluster).
inline constexpr ErrorValue kNotInCluster{
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
    "KUBERNETES_SERVICE_PORT must be defined"};

// The service-account configuration of a pod.
Result<RestConfig> inClusterConfig(const Environment& env, const LoadOptions& options);

// With KUBECONFIG empty: the in-cluster configuration when in a pod, else
// (or when it fails) ~/.kube/config. Otherwise the files KUBECONFIG lists,
// colon-separated, merged first-wins; missing ones are skipped.
Result<RestConfig> loadRestConfig(const Environment& env, const LoadOptions& options);

// The configuration for the `kubeconfig` setting (a path or empty): KUBECONFIG
// in `env` is replaced by it, then as loadRestConfig. Errors read
// "unable to get config: ...".
Result<RestConfig> configForSetting(std::string_view kubeconfig, Environment env,
                                    const LoadOptions& options);

}  // namespace plova::kube
