// The hidden completion-request commands and the candidates they answer.
#include <algorithm>

#include "cli/compl.h"
#include "lib/cmd/output.h"

namespace plova::cli {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // An empty prefix matches every text, so an empty partial word lists all candidates; a text
  // shorter than the prefix does not match.
  return s.substr(0, prefix.size()) == prefix;
}

// The flag `c` accepts under the one-letter name, its own first.
const cmd::Flag* byShorthand(const cmd::Command& c, char letter) {
  if (const cmd::Flag* f = c.flags().lookupShorthand(letter)) return f;
  // Starts at c itself and climbs to the root, so the nearest persistent flag with the letter
  // wins.
  for (const cmd::Command* p = &c; p != nullptr; p = p->parent()) {
    if (const cmd::Flag* f = p->persistentFlags().lookupShorthand(letter)) return f;
  }
  return nullptr;
}

// Whether the option word `w` leaves its value to the next word.
bool awaitsValue(const cmd::Command& c, std::string_view w) {
  // A word such as --config=pl already carries its value.
  if (w.find('=') != std::string_view::npos) return false;
  const cmd::Flag* f = nullptr;
  if (startsWith(w, "--")) {
    f = c.lookupFlag(w.substr(2));
  } else if (w.size() == 2) {
    f = byShorthand(c, w[1]);
  }
  // An unknown option counts as taking no value, so the word after it is read as an argument.
  return f != nullptr && !f->takesNoValue();
}

std::string firstLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  // In an answer a tab parts value from description and a newline ends the candidate, so neither
  // may remain in the description.
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line;
}

}  // namespace

Completions complete(cmd::Command& root, const cmd::Args& words) {
  root.initDefaultHelpCmd();
  cmd::Args typed = words;
  std::string partial;
  if (!typed.empty()) {
    partial = typed.back();
    typed.pop_back();
  }
  // The word being typed was taken off first, so it cannot choose the command: "config" without a
  // blank after it still completes at the root.
  auto [c, rest] = root.find(typed);

  cmd::Args positionals;
  bool options_ended = false;
  bool value_next = false;
  // Sorts the words left over by find into arguments and options. For config -c "" the option -c
  // is the last word before the cursor and sets value_next, so the word being typed is its value.
  // A lone "-" counts as an argument.
  for (const std::string& w : rest) {
    if (value_next) {
      value_next = false;
    } else if (options_ended || w.size() < 2 || w[0] != '-') {
      positionals.push_back(w);
    } else if (w == "--") {
      options_ended = true;
    } else {
      value_next = awaitsValue(*c, w);
    }
  }

  Completions out;
  // No candidates and directive 0, which leaves the shell free to offer file names.
  if (value_next) return out;
  // After "--" a word with a dash is an argument, so it is not completed as an option.
  if (!options_ended && startsWith(partial, "-")) {
    if (partial.find('=') != std::string::npos) return out;
    c->initDefaultHelpFlag();
    std::vector<cmd::Flag*> flags = c->localFlags();
    for (cmd::Flag* f : c->inheritedFlags()) flags.push_back(f);
    cmd::sortByName(flags);
    for (const cmd::Flag* f : flags) {
      if (f->hidden()) continue;
      std::string long_name = "--" + f->name();
      // A partial "-" matches both --config and -c, while "--" matches long names only.
      if (startsWith(long_name, partial))
        out.candidates.push_back({long_name, firstLine(f->usage())});
      std::string short_name = f->shorthand() != '\0' ? std::string{'-', f->shorthand()} : "";
      if (!short_name.empty() && !startsWith(partial, "--") && startsWith(short_name, partial)) {
        out.candidates.push_back({short_name, firstLine(f->usage())});
      }
    }
    out.directive = kDirectiveNoFileComp;
    return out;
  }
  if (c->isHelpCommand()) {
    // The arguments of help are a command path: the subcommands of the
    // command named so far.
    auto [topic, unknown] = root.find(positionals);
    // Words that name no command leave something in unknown, so "help bogus" offers nothing.
    if (unknown.empty()) {
      for (const cmd::Command* sub : topic->availableCommands()) {
        if (startsWith(sub->name(), partial)) {
          out.candidates.push_back({sub->name(), firstLine(sub->shortHelp())});
        }
      }
    }
    out.directive = kDirectiveNoFileComp;
    return out;
  }
  if (positionals.empty()) {
    for (const cmd::Command* sub : c->availableCommands()) {
      if (startsWith(sub->name(), partial)) {
        out.candidates.push_back({sub->name(), firstLine(sub->shortHelp())});
      }
    }
  }
  for (const std::string& arg : c->validArgs()) {
    if (startsWith(arg, partial)) out.candidates.push_back({arg, ""});
  }
  // Depends on what the command could offer, not on what matched: "gen" at the root finds nothing,
  // yet file names stay off because the root has subcommands.
  if (c->hasSubCommands() || !c->validArgs().empty()) out.directive = kDirectiveNoFileComp;
  return out;
}

std::string completionAnswer(const Completions& completions, bool descriptions) {
  std::string out;
  for (const Candidate& c : completions.candidates) {
    out += c.value;
    // Without a description the tab is left out too.
    if (descriptions && !c.description.empty()) out += "\t" + c.description;
    out += "\n";
  }
  return out + ":" + std::to_string(completions.directive) + "\n";
}

std::shared_ptr<cmd::Command> newCompleteCmd(bool descriptions) {
  std::string name(descriptions ? kCompleteCmd : kCompleteNoDescCmd);
  // Flag parsing is off so that options in the command line being completed arrive as plain words;
  // "__complete --help" completes --help and does not show help.
  return std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = name + " [command-line]",
      .short_help = "Request shell completion choices for the specified command-line",
      .hidden = true,
      .args = cmd::arbitraryArgs(),
      .disable_flag_parsing = true,
      .run_e = [descriptions](cmd::Command& c, const cmd::Args& args) -> Status {
        return cmd::writeText(c.out(), completionAnswer(complete(c.root(), args), descriptions));
      },
  });
}

}  // namespace plova::cli
