// Help and usage texts of a command.
#include <algorithm>

#include "lib/cmd/command.h"

namespace plova::cmd {
namespace {

// Hidden flags do not count and an empty list gives false, so a command with only hidden flags
// gets no flags section.
bool anyVisible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden(); });
}

std::string trimTrailing(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string Command::useLine() const {
  std::string line = hasParent() ? parent_->commandPath() + " " + spec_.use : spec_.use;
  // The suffix is added only when the use text does not carry it already: "get NAME [flags]" stays
  // as it is.
  if ((anyVisible(localFlags()) || anyVisible(inheritedFlags())) &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::usageString() const {
  std::string out = "Usage:";
  std::vector<Command*> subs = availableCommands();
  if (runnable()) out += "\n  " + useLine();
  if (!subs.empty()) out += "\n  " + commandPath() + " [command]";
  if (!spec_.aliases.empty()) out += "\n\nAliases:\n  " + nameAndAliases();
  if (!spec_.example.empty()) out += "\n\nExamples:\n" + spec_.example;
  if (!subs.empty()) {
    size_t width = 0;
    // The width is that of the longest name, so the padding below cannot underflow. With "get" and
    // "version" it is 7, and "get" is followed by 7 - 3 + 2 = 6 spaces.
    for (const Command* c : subs) width = std::max(width, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      std::string name = c->name();
      out += "\n  " + name + std::string(width - name.size() + 2, ' ') + c->shortHelp();
      // With an empty short help the line would end in bare padding, which this removes.
      out = trimTrailing(std::move(out));
    }
  }
  if (std::vector<Flag*> own = localFlags(); anyVisible(own)) {
    // The listing ends in a newline; trimming it leaves exactly one blank line before the next
    // section, which brings its own two newlines.
    out += "\n\nFlags:\n" + trimTrailing(flagUsages(own));
  }
  if (std::vector<Flag*> inherited = inheritedFlags(); anyVisible(inherited)) {
    out += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
  }
  if (!subs.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       commandPath());
  }
  return out + "\n";
}

std::string Command::helpString() const {
  std::string text = trimTrailing(spec_.long_help.empty() ? spec_.short_help : spec_.long_help);
  // Without any help text the output starts with the usage, not with blank lines.
  if (text.empty()) return usageString();
  return text + "\n\n" + usageString();
}

}  // namespace plova::cmd
