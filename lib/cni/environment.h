// The CNI invocation arguments as the environment gives them, and the checks
// on their values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cni/plugin_error.h"

namespace plova::cni {

// What a handler gets for one invocation.
struct CmdArgs {
  std::string container_id;    // CNI_CONTAINERID
  std::string netns;           // CNI_NETNS
  std::string if_name;         // CNI_IFNAME
  std::string args;            // CNI_ARGS
  std::string path;            // CNI_PATH
  std::string netns_override;  // CNI_NETNS_OVERRIDE
  std::string stdin_data;      // the network configuration, as read

  friend bool operator==(const CmdArgs&, const CmdArgs&) = default;
};

// Looks up one variable; none when unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv processGetenv();

struct Environment {
  std::string command;  // CNI_COMMAND, empty when missing
  CmdArgs args;         // stdin_data still empty
};

// Reads the seven variables. Fails with code 4 for a required variable that
// is unset or empty (all such listed in one error) or an invalid value.
[[nodiscard]] std::expected<Environment, PluginError> readEnvironment(const Getenv& getenv);

// A letter or digit, then letters, digits, "_", "." and "-".
bool validName(std::string_view name);
// The value checks on CNI_CONTAINERID and CNI_IFNAME.
[[nodiscard]] std::expected<void, PluginError> validateContainerID(std::string_view id);
[[nodiscard]] std::expected<void, PluginError> validateInterfaceName(std::string_view name);

}  // namespace plova::cni
