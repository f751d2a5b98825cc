// The completion command tree (bash, zsh, powershell scripts) and the
// hidden completion-request commands that the scripts call while the user
// types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmd/command.h"

namespace plova::cli {

// Adds completion (alias compl) and the two hidden request commands.
void initCmpl();

// The completion tree.
std::shared_ptr<cmd::Command> newCmplCmd();

// The request commands: "<program> __complete <words> <partial word>"
// prints one candidate a line ("value\tdescription", or only the value
// for __completeNoDesc), then ":" and the directive.
inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";
std::shared_ptr<cmd::Command> newCompleteCmd(bool descriptions);

// Directive bits of an answer: offer no file names when nothing matched.
inline constexpr int kDirectiveNoFileComp = 4;

struct Candidate {
  std::string value;
  std::string description;
};

struct Completions {
  std::vector<Candidate> candidates;
  int directive = 0;
};

// The candidates for the last of `words` (the words after the program
// name; the last one is the word being typed, possibly empty): options
// after "-", else subcommands (not hidden, no aliases) while no argument was
// given, and the command's fixed arguments; for help, the subcommands of the
// command its arguments name. An option's value is left to the shell's file
// completion.
Completions complete(cmd::Command& root, const cmd::Args& words);
// The request commands' output for `completions`.
std::string completionAnswer(const Completions& completions, bool descriptions);

// The scripts for the program named by `root`. Bash carries the command
// tree and asks the program only for option values; zsh asks the program
// for every candidate, with descriptions; PowerShell likewise, without.
std::string bashCompletion(cmd::Command& root);
std::string zshCompletion(const cmd::Command& root);
std::string powershellCompletion(const cmd::Command& root);

}  // namespace plova::cli
