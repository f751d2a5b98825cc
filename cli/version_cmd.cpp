#include "cli/version_cmd.h"

#include <ostream>

#include "cli/cli.h"
#include "version/version.h"

namespace plova::cli {
namespace {

Status writeOut(cmd::Command& root, std::string_view text) {
  std::ostream& out = root.out();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(Error("write version output failed"));
  return {};
}

}  // namespace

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
    return writeOut(root, version::verboseText(root.use()));
  }
  const cmd::Flag* buildinfo = command.lookupFlag("buildinfo");
  if (buildinfo != nullptr && buildinfo->value() == "true") {
    auto record = version::buildRecord();
    if (!record) return {};
    return writeOut(root, *record);
  }
  return writeOut(root, root.versionText());
}

}  // namespace plova::cli
