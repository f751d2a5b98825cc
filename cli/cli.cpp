/*
 * Keeps one process-wide state, made on first use, with the configuration store, the root command
 * and the naming rules for keys. New replaces the store, hangs the framework's command trees under
 * the root and writes the application's traits as annotations on it. Run then binds the root's
 * persistent options to that store and executes the command line. Is and IsOperational read the
 * annotations back through a command's own root, so they work from anywhere in the tree. New must
 * come before Run, which uses the store without making one.
 */
#include "cli/cli.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/compl.h"
#include "cli/conf.h"
#include "cli/daemon.h"
#include "cli/gen.h"
#include "cli/log.h"
#include "cli/profiling.h"
#include "cli/root.h"
#include "cli/version_cmd.h"
#include "utils/log/handler.h"
#include "utils/log/log.h"
#include "version/version.h"

namespace plova::cli {
namespace {

struct State {
  std::string key_delimiter = "-";
  std::vector<std::pair<std::string, std::string>> env_key_replacements = {{"-", "_"}};
  std::unique_ptr<config::ConfigStore> store;
  std::shared_ptr<cmd::Command> root;
  // Holds addresses, so a command counts only if it is the very object addFrameworkCommand
  // returned; the subcommands below it are not entered.
  std::set<const cmd::Command*> framework_commands;
};

// The framework's own start: the root's initial settings, before New.
// Never destroyed: the signal task reads it until the process ends.
State& state() {
  static State* s = [] {
    auto* st = new State;
    st->root = std::make_shared<cmd::Command>();
    st->root->setArgs(cmd::noArgs());
    // Run reports a failed command through the log, so the command library does not print the
    // error too.
    st->root->setSilenceErrors(true);
    st->root->setDisableAutoGenTag(true);
    st->root->setVersion(std::string(version::Version));
    st->root->setPersistentPreRunE(rootPersistentPreRunE);
    return st;
  }();
  return *s;
}

// Reads a bound option of the root from the parsed command line.
class RootFlags : public config::FlagSource {
 public:
  explicit RootFlags(cmd::Command& root) : root_(root) {}
  std::optional<config::FlagValue> lookup(std::string_view name) const override {
    const cmd::Flag* f = root_.persistentFlags().lookup(name);
    if (f == nullptr) return std::nullopt;
    config::FlagValue v;
    const std::string type(f->typeName());
    // A type name other than these three is handed on as a string list.
    v.type = type == "bool"     ? config::FlagType::kBool
             : type == "int"    ? config::FlagType::kInt
             : type == "string" ? config::FlagType::kString
                                : config::FlagType::kStringList;
    // Passed beside both values so that an option typed with its default value can still be told
    // from one left alone.
    v.changed = f->changed();
    v.value = f->value();
    v.default_value = f->defValue();
    return v;
  }

 private:
  cmd::Command& root_;
};

}  // namespace

std::pair<config::ConfigStore*, cmd::Command*> New(std::string_view type, bool primary,
                                                   std::string_view keyDelimiter,
                                                   const std::vector<std::string>& envKeyReplacements,
                                                   std::string_view commonName) {
  State& s = state();
  // With three entries the last old text would have no partner, and the loop below would read past
  // the end of the vector.
  if (envKeyReplacements.size() % 2 != 0) {
    std::fprintf(stderr, "odd number of environment key replacements: %zu\n",
                 envKeyReplacements.size());
    std::abort();
  }
  if (!envKeyReplacements.empty()) {
    // The caller's pairs take the place of the default dash-to-underscore pair; they are not added
    // to it.
    s.env_key_replacements.clear();
    for (size_t i = 0; i < envKeyReplacements.size(); i += 2) {
      s.env_key_replacements.emplace_back(envKeyReplacements[i], envKeyReplacements[i + 1]);
    }
  }
  // Set before the init calls below, since key() reads the delimiter from the state.
  if (!keyDelimiter.empty()) s.key_delimiter = std::string(keyDelimiter);

  config::ConfigStore::Options options;
  options.key_delimiter = s.key_delimiter;
  options.env_key_replacements = s.env_key_replacements;
  // Destroys a store that configStore() made earlier, so no reference to it may be kept across
  // New.
  s.store = std::make_unique<config::ConfigStore>(std::move(options));

  // Nothing has subscribed to it yet.
  std::signal(SIGUSR2, SIG_IGN);

  initRoot();
  initCmpl();
  initConf();
  initGen();
  initLog();
  initVersion();

  auto& annotations = s.root->annotations();
  annotations["type"] = std::string(type);
  annotations["primary"] = primary ? "true" : "false";
  annotations["commonname"] = std::string(commonName);

  if (type == "service") {
    s.root->setPreRunE(daemonPreRunE);
    s.root->setPostRunE(daemonPostRunE);
    if (auto init = profilingHooks().init) init();
  }
  // Both pointers stay owned by the state; the caller must not delete them.
  return {s.store.get(), s.root.get()};
}

void Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Run(args);
}

void Run(const std::vector<std::string>& args) {
  State& s = state();
  auto source = std::make_shared<RootFlags>(*s.root);
  for (const cmd::Flag* f : s.root->persistentFlags().flags()) {
    // The option's name doubles as its configuration key. Binding before parsing works because
    // RootFlags reads the option only when it is looked up.
    if (auto bound = s.store->bindFlag(f->name(), source, f->name()); !bound) {
      log::Fatal("Failed to bind persistent flags", "error", bound.error());
    }
  }
  if (auto done = s.root->execute(args); !done) {
    log::Fatal("Command execution failed", "error", done.error().message());
  }
}

bool Is(const cmd::Command& command, std::string_view type) {
  const auto& annotations = command.root().annotations();
  auto it = annotations.find("type");
  // A root without the annotation compares as the empty string.
  return (it == annotations.end() ? std::string_view() : std::string_view(it->second)) == type;
}

bool IsOperational(const cmd::Command& command) {
  // Only the key's presence counts, not its value.
  return !command.root().annotations().contains("nonoperational");
}

void markIsNonoperational(const cmd::Command& command) {
  State& s = state();
  if (s.framework_commands.contains(&command) || command.isHelpCommand()) {
    s.root->annotations()["nonoperational"] = "true";
  }
}

config::ConfigStore& configStore() {
  State& s = state();
  if (!s.store) {
    s.store = std::make_unique<config::ConfigStore>();
  }
  return *s.store;
}

cmd::Command& rootCommand() { return *state().root; }

const std::string& keyDelimiter() { return state().key_delimiter; }

const std::shared_ptr<slog::Logger>& logger() { return log::DeferredLogger(); }

cmd::Command* addFrameworkCommand(std::shared_ptr<cmd::Command> command) {
  State& s = state();
  cmd::Command* added = s.root->addCommand(std::move(command));
  s.framework_commands.insert(added);
  return added;
}

std::string key(std::initializer_list<std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    // Leading empty words add no delimiter but later ones do: {"", "log"} gives "log", while
    // {"log", "", "level"} gives "log--level".
    if (!out.empty()) out += keyDelimiter();
    out += w;
  }
  return out;
}

}  // namespace plova::cli
