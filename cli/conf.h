// The config command tree: config show <extension>.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cmd/command.h"
#include "lib/config/config_store.h"

namespace plova::cli {

// The temporary file of config show is not one this process may write
// (a symbolic link, another user's file, a file with further links).
inline constexpr ErrorValue kUnsafeTempFile{"unsafe temporary file"};

// How the framework commands reach the configuration store.
using StoreRef = std::function<const config::ConfigStore&()>;

// Adds config (alias conf) and config show to the root command.
void initConf();

// The config tree over `store`.
std::shared_ptr<cmd::Command> newConfCmd(StoreRef store);

// "$TMPDIR", or "/tmp" when it is unset or empty.
std::string tempDir();

// Writes every setting of `store` to <dir>/<root name>-config.<ext> in the
// format of `ext` and copies the file's bytes to `out`. The file is created
// with mode 0644 or truncated, and left in place; a symbolic link, a file of
// another owner or with other hard links at the path is refused.
[[nodiscard]] Status confShow(const config::ConfigStore& store, const cmd::Command& root,
                              std::string_view dir, std::string_view ext, std::ostream& out);

// The action of config show: confShow into tempDir() and the command's output.
[[nodiscard]] Status confShowCmdRun(const config::ConfigStore& store, cmd::Command& c,
                                    const cmd::Args& args);

}  // namespace plova::cli
