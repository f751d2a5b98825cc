/*
 * Builds the completion command, whose bash, zsh and powershell subcommands each write a script
 * for the whole program to the command's own output, and hangs it under the root beside the two
 * hidden request commands. A script is made from the root when its subcommand runs, so it reflects
 * the tree as it stands then. Adding the commands through addFrameworkCommand also makes
 * markIsNonoperational recognise them.
 */
#include "cli/compl.h"

#include "cli/cli.h"
#include "lib/cmd/output.h"

namespace plova::cli {
namespace {

constexpr std::string_view kBashLong =
    "To load completion run\n"
    "\n"
    ". <(... generate completion bash)\n"
    "\n"
    "To configure your bash shell to load completions for each session add to your bashrc\n"
    "\n"
    "# ~/.bashrc or ~/.profile\n"
    ". <(... generate completion bash)\n";

Status cmplBashCmdRunE(cmd::Command& c, const cmd::Args&) {
  return cmd::writeText(c.out(), bashCompletion(c.root()));
}

Status cmplZshCmdRunE(cmd::Command& c, const cmd::Args&) {
  return cmd::writeText(c.out(), zshCompletion(c.root()));
}

Status cmplPwrshCmdRunE(cmd::Command& c, const cmd::Args&) {
  return cmd::writeText(c.out(), powershellCompletion(c.root()));
}

}  // namespace

std::shared_ptr<cmd::Command> newCmplCmd() {
  // The empty run makes a bare "completion" a valid call that does nothing, while noArgs rejects a
  // stray word after it.
  auto completion = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "completion",
      .aliases = {"compl"},
      .short_help = "Generate a completion script",
      .args = cmd::noArgs(),
      .silence_usage = true,
      .run = [](cmd::Command&, const cmd::Args&) {},
  });
  // Words after the shell's name are accepted and ignored by all three handlers.
  completion->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "bash",
      .short_help = "Generates bash completion script",
      .long_help = std::string(kBashLong),
      .args = cmd::arbitraryArgs(),
      .run_e = cmplBashCmdRunE,
  }));
  completion->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "zsh",
      .short_help = "Generates zsh completion script",
      .args = cmd::arbitraryArgs(),
      .run_e = cmplZshCmdRunE,
  }));
  completion->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "powershell",
      .short_help = "Generates powershell completion script",
      .args = cmd::arbitraryArgs(),
      .run_e = cmplPwrshCmdRunE,
  }));
  return completion;
}

void initCmpl() {
  addFrameworkCommand(newCmplCmd());
  addFrameworkCommand(newCompleteCmd(true));
  addFrameworkCommand(newCompleteCmd(false));
}

}  // namespace plova::cli
