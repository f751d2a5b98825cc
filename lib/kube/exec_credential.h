// Exec credential plugins: a command that prints an ExecCredential with a
// token or a client certificate on its standard output.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/error.h"
#include "lib/kube/context.h"
#include "lib/kube/rest_config.h"

namespace plova::kube {

struct ExecCredential {
  std::string token;
  std::string cert_data;  // PEM
  std::string key_data;   // PEM
};

// The value of KUBERNETES_EXEC_INFO handed to the plugin.
std::string execInfo(const ExecConfig& exec, const RestConfig& cluster);

// Runs the plugin (argument vector, no shell, its env entries added, stdin
// empty) under the deadline and decodes its answer.
Result<ExecCredential> runExecPlugin(const ExecConfig& exec, const RestConfig& cluster,
                                     const Context& ctx, size_t max_output = 1 << 20);

}  // namespace plova::kube
