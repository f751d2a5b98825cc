/*
 * Runs a command line against a tree of commands: execute climbs to the root, find follows the
 * words down to a command, and executeTarget parses its flags, answers help and version, then runs
 * checks and hooks in a fixed order. Parents own their children through shared pointers, while the
 * links to the parent, the help command and the last executed command are plain pointers. Flags,
 * streams, version templates and persistent hooks are looked up from a command towards the root,
 * so the nearest level wins.
 */
#include "lib/cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "lib/cmd/output.h"
#include "lib/cmd/parse.h"
#include "lib/cmd/quote.h"

namespace plova::cmd {
namespace {

// The error-returning form wins; an unset phase succeeds.
Status callHook(const HookE& with_error, const Hook& plain, Command& cmd, const Args& args) {
  if (with_error) return with_error(cmd, args);
  if (plain) plain(cmd, args);
  return {};
}

// Index of every flag `cmd` accepts, the nearest level first.
FlagIndex indexFor(const Command& cmd) {
  FlagIndex index;
  index.add(cmd.flags().flags());
  index.add(cmd.persistentFlags().flags());
  for (const Command* p = cmd.parent(); p != nullptr; p = p->parent()) {
    index.add(p->persistentFlags().flags());
  }
  // This looks at the version of cmd itself, not of an ancestor, and wants a boolean flag, so the
  // alias does not stand for one that takes a value.
  if (!cmd.version().empty()) {
    if (Flag* v = index.byName("version"); v != nullptr && v->type() == FlagType::kBool) {
      index.addShorthandAlias('v', v);
    }
  }
  return index;
}

// The built-in help command's action: the help of the command that `args`
// name, or for words naming none an error line and the root's usage on the
// error stream (not a failure).
Status runHelp(Command& help, const Args& args) {
  Command& root = help.root();
  auto [target, rest] = root.find(args);
  // Only a miss on the first word counts as unknown. For "help show bogus", where show has no such
  // child, find stops at show with "bogus" left over and show's help is printed.
  if (target == &root && !rest.empty()) {
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(quote(a));
    help.err() << fmt::format("Unknown help topic [{}]\n", fmt::join(quoted, " "));
    root.err() << root.usageString();
    return {};
  }
  // Execution adds the default flags to the command it runs, which here is help, so the target
  // must get its own before its text is built.
  target->initDefaultHelpFlag();
  if (!target->hasParent()) target->initDefaultVersionFlag();
  return writeText(target->out(), target->helpString());
}

}  // namespace

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {}

std::string Command::name() const {
  std::string_view use = spec_.use;
  return std::string(use.substr(0, use.find(' ')));
}

std::string Command::displayName() const { return display_name_.empty() ? name() : display_name_; }

bool Command::hasAlias(std::string_view name) const {
  return std::find(spec_.aliases.begin(), spec_.aliases.end(), name) != spec_.aliases.end();
}

std::string Command::nameAndAliases() const {
  std::string out = name();
  for (const auto& a : spec_.aliases) out += ", " + a;
  return out;
}

std::string Command::versionText() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // An inherited template still receives this command, so it can show this command's version and
    // not the ancestor's.
    if (c->version_template_) return c->version_template_(*this);
  }
  std::string shown = displayName();
  return fmt::format("{}{}version {}\n", shown, shown.empty() ? "" : " ", spec_.version);
}

Status Command::validateArgs(const Args& args) const {
  if (spec_.args) return spec_.args(*this, args);
  if (hasSubCommands()) return noArgs()(*this, args);
  return {};
}

bool Command::runnable() const { return spec_.run || spec_.run_e; }

// The root is resolved now, so attach the command to its tree first. On a detached command the
// initializer stays there, and a later execution reads only the list of the tree's root.
void Command::onInitialize(Initializer init) { root().initializers_.push_back(std::move(init)); }

// The returned pointer survives growth of children_, because the vector moves the shared pointers
// and not the commands.
Command* Command::addCommand(std::shared_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

bool Command::isAvailableCommand() const {
  if (spec_.hidden || !spec_.deprecated.empty()) return false;
  // This recurses through hasAvailableSubCommands, so a command without an action drops out of
  // listings once none of its children is available.
  return runnable() || hasAvailableSubCommands();
}

std::vector<Command*> Command::availableCommands() const {
  std::vector<Command*> out = commands();
  std::erase_if(out, [](const Command* c) { return !c->isAvailableCommand(); });
  return out;
}

// Names are tried across all children before aliases, so an alias cannot hide a sibling's name.
// Among equal matches the child added first wins.
Command* Command::findChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  for (const auto& c : children_) {
    if (c->hasAlias(name)) return c.get();
  }
  return nullptr;
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

std::vector<Flag*> Command::localFlags() const {
  std::vector<Flag*> out = flags_.flags();
  for (Flag* f : persistent_flags_.flags()) out.push_back(f);
  sortByName(out);
  return out;
}

std::vector<Flag*> Command::inheritedFlags() const {
  std::set<std::string, std::less<>> seen;
  // Starting with the command's own names lets a local flag hide an ancestor's flag of the same
  // name.
  for (const Flag* f : localFlags()) seen.insert(f->name());
  std::vector<Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_flags_.flags()) {
      if (seen.insert(f->name()).second) out.push_back(f);
    }
  }
  sortByName(out);
  return out;
}

Flag* Command::lookupFlag(std::string_view name) const {
  if (Flag* f = flags_.lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::boolFlag(std::string_view name) const {
  Flag* f = lookupFlag(name);
  return f != nullptr && f->type() == FlagType::kBool ? f : nullptr;
}

void Command::initDefaultHelpFlag() {
  // The lookup includes ancestors' persistent flags, and it makes repeated calls harmless, as the
  // flag is then already there.
  if (lookupFlag("help") != nullptr) return;
  bool h_free = indexFor(*this).byShorthand('h') == nullptr;
  flags_.addBool("help", h_free ? "h" : "", false, fmt::format("help for {}", name()));
}

void Command::initDefaultVersionFlag() {
  if (spec_.version.empty() || lookupFlag("version") != nullptr) return;
  flags_.addBool("version", "", false, fmt::format("version for {}", name()));
}

void Command::initDefaultHelpCmd() {
  if (help_command_ != nullptr || !hasSubCommands() || findChild("help") != nullptr) return;
  help_command_ = addCommand(std::make_shared<Command>(CommandSpec{
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = fmt::format("Help provides help for any command in the application.\n"
                               "Simply type {} help [path to command] for full details.",
                               name()),
      .run_e = runHelp,
  }));
}

bool Command::isHelpCommand() const { return parent_ != nullptr && parent_->help_command_ == this; }

// Each round takes the first word that is neither a flag nor a flag's value. If it names a child,
// the word is removed and the search goes on from that child. With a value-taking --log, {"--log",
// "x", "add", "y"} skips "x", enters add and, if add has no child "y", leaves {"--log", "x", "y"}.
std::pair<Command*, Args> Command::find(const Args& args) {
  Command* cur = this;
  Args rest = args;
  while (!cur->disableFlagParsing()) {
    // The index is rebuilt per level, since the accepted flags decide which words are values and
    // they change with the command.
    FlagIndex index = indexFor(*cur);
    // A value of rest.size() means that no candidate was found.
    size_t word = rest.size();
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a == "--") break;
      // An empty word and a lone "-" count as words, not flags.
      if (a.size() < 2 || a[0] != '-') {
        word = i;
        break;
      }
      // The value is part of this word, so the next one must not be skipped.
      if (a.find('=') != std::string::npos) continue;
      Flag* f = nullptr;
      if (a[1] == '-') {
        f = index.byName(std::string_view(a).substr(2));
      } else if (a.size() == 2) {
        f = index.byShorthand(a[1]);
      }
      if (f != nullptr && !f->takesNoValue()) ++i;  // its value is not a command name
    }
    if (word == rest.size()) break;
    Command* child = cur->findChild(rest[word]);
    if (child == nullptr) break;
    rest.erase(rest.begin() + static_cast<long>(word));
    cur = child;
  }
  return {cur, std::move(rest)};
}

Status Command::execute(const Args& args) {
  Command& top = root();
  if (&top != this) return top.execute(args);
  // The help command must exist before find runs, or the word "help" would not lead to it.
  initDefaultHelpCmd();
  auto [cmd, rest] = find(args);
  // Set before the run, so that hooks can already ask for executedCommand().
  executed_ = cmd;
  bool usage_error = false;
  Status status = cmd->executeTarget(rest, usage_error);
  if (!status) {
    if (!cmd->silenceErrors() && !silenceErrors()) {
      cmd->err() << "Error: " << status.error().message() << '\n';
    }
    if (usage_error && !cmd->silenceUsage() && !silenceUsage()) {
      cmd->err() << cmd->usageString();
    }
  }
  return status;
}

Status Command::executeTarget(const Args& rest, bool& usage_error) {
  // The default flags must be in place before indexFor collects the flags for parsing.
  initDefaultHelpFlag();
  if (!hasParent()) initDefaultVersionFlag();

  if (spec_.disable_flag_parsing) {
    args_ = rest;
  } else {
    auto parsed = parseFlags(indexFor(*this), rest);
    if (!parsed) {
      usage_error = true;
      return fail(std::move(parsed).error());
    }
    args_ = std::move(*parsed);
  }

  // Help and version are answered before initializers and argument checks, so they work even with
  // unsuitable arguments, but flag parsing must have succeeded.
  if (Flag* help = boolFlag("help"); help != nullptr && help->asBool()) {
    out() << helpString();
    return {};
  }
  if (!hasParent() && !spec_.version.empty()) {
    if (Flag* v = boolFlag("version"); v != nullptr && v->asBool()) {
      out() << versionText();
      return {};
    }
  }
  if (!runnable()) {
    out() << helpString();
    return {};
  }

  // A failing initializer or hook leaves usage_error false, so execute prints the message without
  // the usage text.
  for (const auto& init : root().initializers_) PLOVA_CHECK(init());

  if (Status s = validateArgs(args_); !s) {
    usage_error = true;
    return s;
  }

  // Only the nearest persistent pre-run runs, not the whole chain, and it receives the executed
  // command even if an ancestor defines it.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->spec_.persistent_pre_run_e || c->spec_.persistent_pre_run) {
      PLOVA_CHECK(
          callHook(c->spec_.persistent_pre_run_e, c->spec_.persistent_pre_run, *this, args_));
      break;
    }
  }
  PLOVA_CHECK(callHook(spec_.pre_run_e, spec_.pre_run, *this, args_));

  // This check follows the pre-run hooks, so they run even when a required flag is absent.
  std::vector<std::string> missing;
  for (const std::vector<Flag*>& level : {localFlags(), inheritedFlags()}) {
    for (const Flag* f : level) {
      if (f->required() && !f->changed()) missing.push_back(quote(f->name()));
    }
  }
  if (!missing.empty()) {
    // Local and inherited flags were sorted separately, so the joined list needs its own sort for
    // a stable message.
    std::sort(missing.begin(), missing.end());
    return failf("required flag(s) {} not set", fmt::join(missing, ", "));
  }

  // A failed action returns here, so the post-run hooks follow only a successful one.
  PLOVA_CHECK(callHook(spec_.run_e, spec_.run, *this, args_));
  return runPostRunHooks();
}

Status Command::runPostRunHooks() {
  PLOVA_CHECK(callHook(spec_.post_run_e, spec_.post_run, *this, args_));
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->spec_.persistent_post_run_e || c->spec_.persistent_post_run) {
      return callHook(c->spec_.persistent_post_run_e, c->spec_.persistent_post_run, *this, args_);
    }
  }
  return {};
}

// Streams are held by plain pointer, so one given to setOut must outlive its use by this command
// and those below it.
std::ostream& Command::out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

}  // namespace plova::cmd
