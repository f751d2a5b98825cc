/*
 * Adds the version command, which prints one of three texts: the verbose one, the embedded build
 * record or the root's plain version text. The flags are tested in that order, so --verbose wins
 * when both are given. The text goes to the root command's output, not to the version command's
 * own.
 */
#include "cli/version_cmd.h"

#include "cli/cli.h"
#include "lib/cmd/output.h"
#include "version/version.h"

namespace plova::cli {

void initVersion() {
  auto version = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "version",
      .short_help = "Print version information",
      .args = cmd::arbitraryArgs(),
      .run_e = versionCmdRunE,
  });
  version->persistentFlags().addBool("verbose", "v", false, "Print verbose version info");
  version->persistentFlags().addBool(
      "buildinfo", "b", false,
      "Print the build record that the compiler toolchain embedded in the executable");
  addFrameworkCommand(std::move(version));
}

Status versionCmdRunE(cmd::Command& command, const cmd::Args& /*args*/) {
  cmd::Command& root = command.root();
  const cmd::Flag* verbose = command.lookupFlag("verbose");
  if (verbose != nullptr && verbose->value() == "true") {
    return cmd::writeText(root.out(), version::verboseText(root.use()));
  }
  const cmd::Flag* buildinfo = command.lookupFlag("buildinfo");
  if (buildinfo != nullptr && buildinfo->value() == "true") {
    auto record = version::buildRecord();
    // Without a build record the command prints nothing and still succeeds.
    if (!record) return {};
    return cmd::writeText(root.out(), *record);
  }
  return cmd::writeText(root.out(), root.versionText());
}

}  // namespace plova::cli
