// The one call that turns the `kubeconfig` setting into a ready client.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/client.h"
#include "lib/kube/environment.h"
#include "lib/kube/load_config.h"

namespace plova::kube {

// Loads the configuration for the setting (see configForSetting; errors read
// "unable to get config: ...") and builds a client on it.
Result<std::unique_ptr<KubeClient>> clientForSetting(std::string_view kubeconfig,
                                                     const Environment& env,
                                                     const LoadOptions& load = {},
                                                     TransportOptions transport = {});

}  // namespace plova::kube
