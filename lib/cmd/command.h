// A command of a command-line tree: texts, flags, argument rule, hooks,
// subcommands, and the execution of a whole command line from the root.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/cmd/args.h"
#include "lib/cmd/flag.h"

namespace plova::cmd {

class Command;

using Args = std::vector<std::string>;
// A hook without an error result and one with; where a command has both
// for the same phase, the error-returning form runs and the plain one not.
using Hook = std::function<void(Command&, const Args&)>;
using HookE = std::function<Status(Command&, const Args&)>;
// Runs once per execution, after flag parsing and before the argument check.
using Initializer = std::function<Status()>;
// Renders the version line of a command (whose version() is set).
using VersionTemplate = std::function<std::string(const Command&)>;

// Everything a command can be built with; fields may be left out (each has
// a default member initializer, so designated initializers stay warning-free), e.g.
// std::make_shared<Command>(CommandSpec{.use = "show <extension>", .short_help = "..."}).
struct CommandSpec {
  // The first word is the command's name; the rest is an argument synopsis.
  std::string use{};
  std::vector<std::string> aliases{};
  std::string short_help{};
  std::string long_help{};
  std::string example{};
  bool hidden = false;
  // Non-empty marks the command deprecated, with this message.
  std::string deprecated{};
  // Empty: no arguments for a command with subcommands, any for a leaf.
  ArgsRule args{};
  // Fixed candidates for the positional arguments (completion, onlyValidArgs).
  std::vector<std::string> valid_args{};
  std::map<std::string, std::string> annotations{};
  // Non-empty gives the root a --version flag printing this.
  std::string version{};
  bool silence_errors = false;
  bool silence_usage = false;
  // Hands every word after the command name to it as an argument.
  bool disable_flag_parsing = false;
  // Leaves the automatic-generation notice off the generated reference page.
  bool disable_auto_gen_tag = false;

  HookE persistent_pre_run_e{};
  Hook persistent_pre_run{};
  HookE pre_run_e{};
  Hook pre_run{};
  HookE run_e{};
  Hook run{};
  HookE post_run_e{};
  Hook post_run{};
  HookE persistent_post_run_e{};
  Hook persistent_post_run{};
};

class Command {
 public:
  Command() = default;
  explicit Command(CommandSpec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts and marks.
  const std::string& use() const { return spec_.use; }
  void setUse(std::string use) { spec_.use = std::move(use); }
  std::string name() const;
  // The name shown by the version line; the name unless set otherwise.
  std::string displayName() const;
  void setDisplayName(std::string name) { display_name_ = std::move(name); }
  const std::vector<std::string>& aliases() const { return spec_.aliases; }
  void setAliases(std::vector<std::string> aliases) { spec_.aliases = std::move(aliases); }
  bool hasAlias(std::string_view name) const;
  // "name, alias1, alias2".
  std::string nameAndAliases() const;
  const std::string& shortHelp() const { return spec_.short_help; }
  void setShortHelp(std::string text) { spec_.short_help = std::move(text); }
  const std::string& longHelp() const { return spec_.long_help; }
  void setLongHelp(std::string text) { spec_.long_help = std::move(text); }
  const std::string& example() const { return spec_.example; }
  void setExample(std::string text) { spec_.example = std::move(text); }
  bool hidden() const { return spec_.hidden; }
  void setHidden(bool hidden = true) { spec_.hidden = hidden; }
  const std::string& deprecated() const { return spec_.deprecated; }
  void setDeprecated(std::string message) { spec_.deprecated = std::move(message); }
  const std::vector<std::string>& validArgs() const { return spec_.valid_args; }
  void setValidArgs(std::vector<std::string> args) { spec_.valid_args = std::move(args); }
  std::map<std::string, std::string>& annotations() { return spec_.annotations; }
  const std::map<std::string, std::string>& annotations() const { return spec_.annotations; }
  const std::string& version() const { return spec_.version; }
  void setVersion(std::string version) { spec_.version = std::move(version); }
  // The template of this command, else of the nearest ancestor, else the
  // default: display name, " version ", the version and a line feed.
  void setVersionTemplate(VersionTemplate tmpl) { version_template_ = std::move(tmpl); }
  std::string versionText() const;
  bool silenceErrors() const { return spec_.silence_errors; }
  void setSilenceErrors(bool silence = true) { spec_.silence_errors = silence; }
  bool silenceUsage() const { return spec_.silence_usage; }
  void setSilenceUsage(bool silence = true) { spec_.silence_usage = silence; }
  bool disableFlagParsing() const { return spec_.disable_flag_parsing; }
  void setDisableFlagParsing(bool disable = true) { spec_.disable_flag_parsing = disable; }
  bool disableAutoGenTag() const { return spec_.disable_auto_gen_tag; }
  void setDisableAutoGenTag(bool disable = true) { spec_.disable_auto_gen_tag = disable; }
  void setArgs(ArgsRule rule) { spec_.args = std::move(rule); }
  // Applies the command's argument rule (or the default one) to `args`.
  [[nodiscard]] Status validateArgs(const Args& args) const;

  // Hooks.
  void setPersistentPreRunE(HookE h) { spec_.persistent_pre_run_e = std::move(h); }
  void setPersistentPreRun(Hook h) { spec_.persistent_pre_run = std::move(h); }
  void setPreRunE(HookE h) { spec_.pre_run_e = std::move(h); }
  void setPreRun(Hook h) { spec_.pre_run = std::move(h); }
  void setRunE(HookE h) { spec_.run_e = std::move(h); }
  void setRun(Hook h) { spec_.run = std::move(h); }
  void setPostRunE(HookE h) { spec_.post_run_e = std::move(h); }
  void setPostRun(Hook h) { spec_.post_run = std::move(h); }
  void setPersistentPostRunE(HookE h) { spec_.persistent_post_run_e = std::move(h); }
  void setPersistentPostRun(Hook h) { spec_.persistent_post_run = std::move(h); }
  // True when the command has an action (either form).
  bool runnable() const;
  // Registers an initializer on the tree (kept by the root).
  void onInitialize(Initializer init);

  // The tree.
  // Adds `child` under this command and returns it.
  Command* addCommand(std::shared_ptr<Command> child);
  Command* parent() const { return parent_; }
  bool hasParent() const { return parent_ != nullptr; }
  Command& root();
  const Command& root() const;
  // The subcommands sorted by name.
  std::vector<Command*> commands() const;
  // The subcommands shown in help listings and completions, sorted by name:
  // not hidden, not deprecated, and runnable or with such subcommands below.
  std::vector<Command*> availableCommands() const;
  bool isAvailableCommand() const;
  bool hasSubCommands() const { return !children_.empty(); }
  bool hasAvailableSubCommands() const { return !availableCommands().empty(); }
  // The subcommand called `name` or having it as an alias, or null.
  Command* findChild(std::string_view name) const;
  // The names from the root down to this command, joined by blanks.
  std::string commandPath() const;
  // The command path's parent part, the use line, and " [flags]" when the
  // command has visible flags and the use line does not say so.
  std::string useLine() const;

  // Flags.
  // Flags of this command only.
  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  // Flags of this command and every command below it.
  FlagSet& persistentFlags() { return persistent_flags_; }
  const FlagSet& persistentFlags() const { return persistent_flags_; }
  // This command's own flags, local and persistent, sorted by name.
  std::vector<Flag*> localFlags() const;
  // The persistent flags of the ancestors that this command sees (the
  // nearest wins a shared name), sorted by name.
  std::vector<Flag*> inheritedFlags() const;
  // A flag this command accepts: its own first, then inherited ones.
  Flag* lookupFlag(std::string_view name) const;
  // Adds -h/--help unless the command defines "help" ("-h" only if free).
  void initDefaultHelpFlag();
  // On a command with a version: adds --version unless defined.
  void initDefaultVersionFlag();
  // On a root with subcommands: adds the built-in "help [command]" unless
  // the root has a subcommand of that name. Execution calls it.
  void initDefaultHelpCmd();
  // True for the command that initDefaultHelpCmd added.
  bool isHelpCommand() const;

  // Execution.
  // Executes the command line `args` (without the program name) from the
  // root: finds the command, parses its flags, handles help and version,
  // runs the initializers, checks the arguments and runs the hooks. A
  // failure prints "Error: " and the message on the error stream unless
  // silenced on the command or the root, and for a failure of flag
  // parsing or argument checking also the command's usage text unless
  // silenced likewise.
  [[nodiscard]] Status execute(const Args& args);
  // The command that `args` names below this one, and the words left for it.
  std::pair<Command*, Args> find(const Args& args);
  // The command chosen by the last execute() of this tree, or null.
  Command* executedCommand() const { return root().executed_; }
  // The positional arguments of this command's last execution.
  const Args& args() const { return args_; }
  // Runs the post-run hooks as an execution does after the action: the
  // own post-run, then the persistent post-run of the nearest command from
  // this one up; both get this command and args().
  [[nodiscard]] Status runPostRunHooks();

  // Output. Unset streams are inherited from the parent, at the root
  // standard output and standard error.
  void setOut(std::ostream& out) { out_ = &out; }
  void setErr(std::ostream& err) { err_ = &err; }
  std::ostream& out() const;
  std::ostream& err() const;
  std::string usageString() const;
  // The long help (or the short one), a blank line and the usage text.
  std::string helpString() const;

 private:
  Status executeTarget(const Args& rest, bool& usage_error);
  Flag* boolFlag(std::string_view name) const;

  CommandSpec spec_;
  std::string display_name_;
  VersionTemplate version_template_;
  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<Initializer> initializers_;
  Command* help_command_ = nullptr;
  Command* executed_ = nullptr;
  Args args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace plova::cmd
