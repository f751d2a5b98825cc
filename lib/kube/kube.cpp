/*
 * Resolves the setting to a RestConfig first and builds the client on it second; PLOVA_TRY hands a
 * configuration error straight back, so no client is then made.
 */
#include "lib/kube/kube.h"

namespace plova::kube {

Result<std::unique_ptr<KubeClient>> clientForSetting(std::string_view kubeconfig,
                                                     const Environment& env,
                                                     const LoadOptions& load,
                                                     TransportOptions transport) {
  RestConfig config = PLOVA_TRY(configForSetting(kubeconfig, env, load));
  return KubeClient::fromConfig(std::move(config), std::move(transport));
}

}  // namespace plova::kube
