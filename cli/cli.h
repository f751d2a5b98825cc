// The framework's spine: the process-wide configuration store and root
// command, application construction (New) and execution (Run).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmd/command.h"
#include "lib/config/config_store.h"
#include "lib/slog/logger.h"

namespace plova::cli {

// Builds the store and the root command and hangs the framework's command
// trees and options under the root. Call once, before Run.
// `envKeyReplacements` is a flat list of (old, new) pairs; an odd count
// aborts.
std::pair<config::ConfigStore*, cmd::Command*> New(std::string_view type, bool primary,
                                                   std::string_view keyDelimiter,
                                                   const std::vector<std::string>& envKeyReplacements,
                                                   std::string_view commonName);

// Executes the root command with the process arguments (without the program
// name). Returns on success; any failure ends the process with status 1.
void Run(int argc, char** argv);
void Run(const std::vector<std::string>& args);

// True when the root of `command`'s tree has the "type" annotation `type`.
bool Is(const cmd::Command& command, std::string_view type);
// True when the root of `command`'s tree is not marked "nonoperational".
bool IsOperational(const cmd::Command& command);
// Marks the tree non-operational when `command` is one of the framework's
// own command trees (version, config, completion, generate) or the built-in
// help command.
void markIsNonoperational(const cmd::Command& command);

// The process-wide items.
config::ConfigStore& configStore();
cmd::Command& rootCommand();
const std::string& keyDelimiter();
// The framework's own logger (the deferred one).
const std::shared_ptr<slog::Logger>& logger();

// Adds a framework command under the root and remembers it as one of the
// non-operational trees.
cmd::Command* addFrameworkCommand(std::shared_ptr<cmd::Command> command);

// Joins words with the key delimiter: key({"log", "level"}) is "log-level".
std::string key(std::initializer_list<std::string_view> words);

}  // namespace plova::cli
